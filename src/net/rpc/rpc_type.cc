// The kind of RPC a call is.
#include "net/rpc/rpc_type.h"

#include <mutex>

#include "net/rpc/call.h"
#include "net/rpc/stream.h"

namespace rpc {

std::string_view RPCType(const Call& call) {
  if (streamImpl* stream = call.bidiStream.get()) {
    std::lock_guard lock(stream->mu);
    return stream->isLegacyStreamWireFormat ? "legacy" : "bidistreaming";
  }
  if (call.md != nullptr && (call.md->OptionalFields & MDStreamType) != 0) return "legacy";
  return "unary";
}

}  // namespace rpc
