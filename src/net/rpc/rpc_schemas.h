// Registration of the RPC core's schemas.
#pragma once

namespace rpc {

// Registers "net/rpc/numora-context.proto".
void InitRpcSchemas();

}  // namespace rpc
