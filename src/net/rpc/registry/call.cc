// Call contexts.
#include "net/rpc/registry/call.h"

#include "base/log/log.h"

namespace rpc {

// Records at construction which side a call is on; Context later uses that flag to choose between
// the two stored contexts.
Call Call::ForClient(core::Context parent) { return Call(true, std::move(parent)); }

Call Call::ForServer(core::Context own) { return Call(false, std::move(own)); }

core::Context Call::Context(const Call* call) {
  if (call == nullptr) {
    logging::Fatal("cannot get context from a nil *rpc.Call; this indicates API misuse");
  }
  // A client call ignores a user context even when one was set.
  if (!call->client_ && call->user_context_.has_value()) return *call->user_context_;
  return call->context_;
}

}  // namespace rpc
