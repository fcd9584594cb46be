// Registration of the RPC security policy level ladder (package rpcsp).
#pragma once

namespace rpcsp {

// Registers rpc_security_level.proto after the data-policy annotations.
void InitRpcSecurityLevelSchema();

}  // namespace rpcsp
