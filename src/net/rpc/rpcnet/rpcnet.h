// The RPC network component's setting: the address family ListenOn prefers.
#pragma once

namespace rpcnet {

// rpcnet_experimental_prefer_v6; false unless given. Nothing in this program
// listens; the flag is accepted and kept.
bool PreferV6();

// Declares the flag.
void InitRpcnet();

}  // namespace rpcnet
