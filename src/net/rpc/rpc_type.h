// The kind of RPC a call is, as call monitors report it.
#pragma once

#include <string_view>

namespace rpc {

class Call;

// "legacy" for a call whose stream object uses the legacy stream wire format
// or, without a stream object, whose method descriptor marks a stream type;
// "bidistreaming" for a call with any other stream object; else "unary".
// Takes the stream object's lock; the caller may hold the call's.
std::string_view RPCType(const Call& call);

}  // namespace rpc
