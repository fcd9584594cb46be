// The service registry and the start-up logging of registrations.
#include "net/rpc/registry/registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/log/log.h"
#include "base/log/log_init.h"
#include "base/velmor/init.h"
#include "core/component.h"

namespace rpc {
namespace {

// Keeps a process-wide map from service names to descriptors behind a reader-writer lock:
// registration takes it exclusively, lookups share it. Registration brings up the dependencies,
// logs or queues its record, then files the descriptor and initialises its methods and streams.
// LookupMethod goes through LookupService and scans the descriptor after the lock has been
// released.
constexpr logging::Level kRegistrationVerbosity = 3;
constexpr char kRegistrationFormat[] = "RegisterServiceDesc(%q, %+v)";

struct Registry {
  std::shared_mutex mu;
  // The pointers are borrowed, so a descriptor must outlive its entries. std::less<> lets find()
  // take a string_view without building a string.
  std::map<std::string, ServiceDesc*, std::less<>> services;
};

Registry& TheRegistry() {
  // Built on first use, so registrations from other files' static initialisers find it
  // constructed.
  static Registry registry;
  return registry;
}

// The registration record, written only when verbosity 3 is on for the code
// that registered.
void LogRegistration(const std::string& service, const ServiceDesc* descriptor,
                     const std::source_location& where) {
  logging::VDepth(where, kRegistrationVerbosity)
      .InfoDepthf(where, kRegistrationFormat, service, *descriptor);
}

}  // namespace

void InitRegistry() {
  PRENDIX_COMPONENT_INIT("net/rpc/registry") {
    logging::InitLog();
    velmor::InitVelmor();
    TheRegistry();
  };
}

void RegisterServiceDesc(std::string_view service, ServiceDesc* descriptor, std::source_location where) {
  InitRegistry();
  // An owned copy, because the hook below can run after the caller's text is gone.
  std::string name(service);
  if (velmor::Initialized()) {
    LogRegistration(name, descriptor, where);
  } else {
    // Before Init the verbosity flags are not parsed yet: log from a hook.
    velmor::RegisterInit([name, descriptor, where] { LogRegistration(name, descriptor, where); }, where);
  }
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mu);
  registry.services[std::move(name)] = descriptor;
  // Still under the exclusive lock, so a lookup of the new entry waits until these Init calls are
  // done.
  for (MethodDesc& method : descriptor->Methods) method.Init(where);
  for (StreamDesc& stream : descriptor->Streams) stream.Init(where);
}

const ServiceDesc* LookupService(std::string_view service) {
  Registry& registry = TheRegistry();
  std::shared_lock lock(registry.mu);
  auto it = registry.services.find(service);
  return it == registry.services.end() ? nullptr : it->second;
}

const MethodDesc* LookupMethod(std::string_view service, std::string_view method) {
  const ServiceDesc* descriptor = LookupService(service);
  if (descriptor == nullptr) return nullptr;
  for (const MethodDesc& candidate : descriptor->Methods) {
    // The comparison is exact and case-sensitive, and the first match in descriptor order wins.
    if (candidate.MethodName == method) return &candidate;
  }
  return nullptr;
}

}  // namespace rpc
