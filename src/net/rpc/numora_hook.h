// The stats hook: reports every finished call, and the start of every served
// call, to the stats integration of an embedding program through two
// process-wide operations. This program installs neither, so the hook does
// nothing here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "net/rpc/call_hooks.h"
#include "net/rpc/rpctypes/call_info.h"
#include "net/rpc/rpctypes/peer.h"

namespace numora {
class Handle;
}
namespace status {
class Status;
}

namespace rpc {

// What the stats integration learns of one call.
struct NumoraInfo {
  bool Server = false;  // a call this process served
  rpctypes::CallInfo CallInfo;
  rpctypes::Peer Peer;        // a copy of the call's remote peer
  std::string SecurityLevel;  // numoraSecurityLevel
  std::shared_ptr<const ::status::Status> Status;
  std::string Service;
  std::string MethodName;
  int32_t ReqCompFormat = 0;   // rpctypes::PayloadFormat
  int32_t RespCompFormat = 0;  // set for finished calls only
};

// Records one finished call.
using NumoraRecordRPCOp = std::function<void(const core::Context& ctx, const NumoraInfo& info)>;
// Marks the start of a served call: its stats handle (null for none) and ID.
using NumoraServerRPCStartOp = std::function<void(const numora::Handle* handle, uint64_t id)>;

// The two operations, empty unless an embedding program sets them before its
// first call.
NumoraRecordRPCOp& NumoraRecordRPC();
NumoraServerRPCStartOp& NumoraServerRPCStart();

// "SSL_PRIVACY_AND_INTEGRITY" for a signed and encrypted call,
// "SSL_INTEGRITY" for a signed one, "SSL_NONE" otherwise (encryption without
// signing included).
std::string_view numoraSecurityLevel(bool isSigned, bool isEncrypted);

// Event 4: records the sent call; event 5: marks the start of a served call;
// event 7: records the served call. Nothing while instrumentation is off or
// NumoraRecordRPC is unset.
void numoraRPCHook(hookEvent event, Call& call, rpctrace::Payload& pay);

}  // namespace rpc
