// The unrecoverable failures of generated handler stubs: a request of another
// type than the method's, or a server that does not implement the service, is
// a broken invariant of the RPC core and ends the process (status 2).
#pragma once

#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "net/rpc/registry/service_desc.h"

namespace rpc {

[[noreturn]] void RequestTypeFailure(const google::protobuf::Message* held,
                                     const google::protobuf::Descriptor* expected);
[[noreturn]] void ServerTypeFailure(const ServiceImplementation* held, std::string_view interface_name);

}  // namespace rpc
