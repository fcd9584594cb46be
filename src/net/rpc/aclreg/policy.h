// Types the RPC server and a call hold for policy enforcement. No enforcer is
// part of this program, and nothing calls the response hook.
#pragma once

#include <functional>
#include <string_view>

namespace core {
class Context;
}
namespace google::protobuf {
class Message;
}
namespace status {
class Status;
}

namespace aclreg {

// A server-side policy enforcer, held by the server's multiplexer and
// services. Its operations are not settled; none is used.
class PolicyEnforcerInterface {
 public:
  virtual ~PolicyEnforcerInterface() = default;
};

// A call's post-response security hook: the call's context, the response
// message, a text and the call's status.
using ResponseHandler = std::function<void(const core::Context& ctx, const google::protobuf::Message* response,
                                           std::string_view text, const status::Status* status)>;

}  // namespace aclreg
