// Registration of the RPC core's wire schemas.
#pragma once

namespace rpc {

// Registers "net/rpc/numora-context.proto", "stream.proto", "goaway.proto",
// "proxy_header.proto", "loadbalancing-feedback.proto" and "rpc.proto" (all
// under net/rpc/), after the schemas they import. The extensions of the
// message set that these files declare are known from then on.
void InitRpcSchemas();

}  // namespace rpc
