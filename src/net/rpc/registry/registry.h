// The process-wide service registry: generated service code files each
// descriptor under its short and its full name during static initialisation.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "net/rpc/registry/service_desc.h"

namespace rpc {

// Brings up the registry's dependencies (process log, start-up hooks).
void InitRegistry();

// Files `descriptor` under `service` (replacing an entry of that name without
// notice) and initialises its method and stream descriptors. Logs
// "RegisterServiceDesc(%q, %+v)" at verbosity 3: at once when Init has begun,
// else from a start-up hook, so that the verbosity flags are in force.
void RegisterServiceDesc(std::string_view service, ServiceDesc* descriptor,
                         std::source_location where = std::source_location::current());

// The descriptor registered under `service`, or null.
const ServiceDesc* LookupService(std::string_view service);
// The first method named `method` of the service registered under `service`,
// or null.
const MethodDesc* LookupMethod(std::string_view service, std::string_view method);

}  // namespace rpc
