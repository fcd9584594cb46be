// The frame headers of header-only control frames (health checks, bandwidth
// pings), serialised once at start-up: one request header and one response
// header for each request type.
#pragma once

#include <array>

#include "net/proto2/protoraw/protoraw.h"

namespace rpc {

// The request types 0 (REQUEST) to 10 (BDP_PING_ACK) of RPC_Request.
inline constexpr int kRequestTypes = 11;

// For each type t: a request header with type t and id 0 (client side).
const std::array<protoraw::Message, kRequestTypes>& preAllocatedRequestHeaders();
// For each type t: a response header with type t, this process's server ID
// and id 0 (server side).
const std::array<protoraw::Message, kRequestTypes>& preAllocatedResponseHeaders();

namespace internal {
// The start-up step that serialises them (after the server ID is drawn); a
// serialisation error is the FATAL record "rpc: Could not marshal health
// check proto headers".
void initPreAllocatedHeaders();
}  // namespace internal

}  // namespace rpc
