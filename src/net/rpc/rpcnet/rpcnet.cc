// The RPC network component's flag.
#include "net/rpc/rpcnet/rpcnet.h"

#include "base/flag/flag.h"
#include "core/component.h"

namespace rpcnet {
namespace {

// Declares one boolean flag and gives its value through a getter, which reads false until the flag
// is declared and set.
bool preferV6 = false;

}  // namespace

bool PreferV6() { return preferV6; }

void InitRpcnet() {
  PRENDIX_COMPONENT_INIT("net/rpc/rpcnet") {
    flag::InitFlag();
    flag::BoolVar(preferV6, "rpcnet_experimental_prefer_v6", false,
                  "If true, rpcnet will prefer IPv6 when calling ListenOn.");
  };
}

}  // namespace rpcnet
