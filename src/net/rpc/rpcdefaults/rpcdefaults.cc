// The RPC defaults: two security-level switches and the proxy settings.
#include "net/rpc/rpcdefaults/rpcdefaults.h"

#include "base/flag/flag.h"
#include "base/flag/number_parse.h"
#include "core/component.h"
#include "core/env.h"

namespace rpcdefaults {
namespace {

// Keeps four RPC settings and ties each to a command-line flag. The two security-level switches
// are plain bools read through getters, while the two proxy settings live in holders handed out by
// reference, so the flag and its readers share one storage. InitRpcDefaults fills the proxy
// holders from the environment and only then declares their flags; before it runs they hold their
// empty and zero starting values.
bool peerUseRequestedSecurityLevel = true;
bool sendRequestedSecurityLevel = false;

// Never destroyed: the flag set keeps values bound to them for the process.
atomicflag::TextHolder& proxyDestOverride() {
  // Made on first use, so it exists whichever of the init and an early reader comes first.
  static auto* holder = new atomicflag::TextHolder();
  return *holder;
}
std::atomic<uint32_t>& proxyHeaderAsRequestExtension() {
  // Zero reads as false until the environment or the flag sets it.
  static auto* word = new std::atomic<uint32_t>(0);
  return *word;
}

}  // namespace

bool PeerUseRequestedSecurityLevel() { return peerUseRequestedSecurityLevel; }
bool SendRequestedSecurityLevel() { return sendRequestedSecurityLevel; }
atomicflag::TextHolder& ProxyDestOverride() { return proxyDestOverride(); }
std::atomic<uint32_t>& ProxyHeaderAsRequestExtension() { return proxyHeaderAsRequestExtension(); }

void InitRpcDefaults() {
  PRENDIX_COMPONENT_INIT("net/rpc/rpcdefaults") {
    flag::InitFlag();
    // The default repeats the variable's initialiser, as it does for the next flag; change both
    // together, or readers before and after the declaration disagree.
    flag::BoolVar(peerUseRequestedSecurityLevel, "rpc_peer_use_requested_security_level", true,
                  "If true then the server will use the requested security level from the client when determining "
                  "whether to accept a connection or not.");
    flag::BoolVar(sendRequestedSecurityLevel, "rpc_send_requested_security_level", false,
                  "If true then clients will send their requested security level information to the server. This "
                  "enables the server to get the client intended security level before any potential upgrades.");

    static auto* destOverride = new atomicflag::stringValue(proxyDestOverride());
    // Must come before flag::Var, so that the holder already has the environment's text when the
    // flag is declared.
    destOverride->Set(core::Getenv("RPC_PROXY_DEST_OVERRIDE"));
    flag::Var(*destOverride, "rpc_proxy_dest_override",
              "If set (not the empty string), overrides the proxy destination with this proxy address instead of "
              "the local IP addresses. This can also be set via the RPC_PROXY_DEST_OVERRIDE environment variable. "
              "Format is 'host:port'.");

    // Not a boolean, or unset: false, without a message.
    static auto* headerAsExtension = new atomicflag::boolValue(proxyHeaderAsRequestExtension());
    // What Set returns is dropped: a bad value in the environment does not stop the start.
    headerAsExtension->Set(core::Getenv("RPC_PROXY_HEADER_AS_EXTENSION"));
    flag::Var(*headerAsExtension, "rpc_proxy_header_as_request_extension",
              "If true, the proxy header information is sent as a request extension instead of a string prepended "
              "to the connection. This feature can also be enabled via the RPC_PROXY_HEADER_AS_EXTENSION "
              "environment variable. This is intended to be set in combination with --rpc_proxy_dest_override. As "
              "of 2025 this is a HIGHLY EXPERIMENTAL feature that is likely to change in backwards incompatible ways "
              "with no notice.");
  };
}

}  // namespace rpcdefaults
