// Settings of the RPC core that come up before the core itself: whether the
// requested security level is sent and honoured, and where proxied calls go
// and carry their proxy header. The last two take their defaults from the
// environment and are read atomically on the call path.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/rpc/atomicflag/atomicflag.h"

namespace rpcdefaults {

// rpc_peer_use_requested_security_level; true unless given.
bool PeerUseRequestedSecurityLevel();
// rpc_send_requested_security_level; false unless given.
bool SendRequestedSecurityLevel();
// rpc_proxy_dest_override: RPC_PROXY_DEST_OVERRIDE unless given (held even
// when empty).
atomicflag::TextHolder& ProxyDestOverride();
// rpc_proxy_header_as_request_extension: RPC_PROXY_HEADER_AS_EXTENSION read
// as a boolean unless given; false when unset or not a boolean.
std::atomic<uint32_t>& ProxyHeaderAsRequestExtension();

// Declares the four flags, storing the environment defaults first.
void InitRpcDefaults();

}  // namespace rpcdefaults
