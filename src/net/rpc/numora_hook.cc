// The stats hook and its two operations.
#include "net/rpc/numora_hook.h"

#include "net/rpc/call.h"
#include "net/rpc/inbound_call.h"
#include "stats/numora/handle.h"

namespace rpc {
namespace {

// Turns call events into reports for two replaceable operations. A finished or answered call is
// gathered into one NumoraInfo and passed on with the call's context, while an arriving request
// passes only its stats handle and ID. Both operations sit in function-local statics reached by
// reference, so setting one changes what the hook's next event sees.
NumoraInfo infoOf(Call& call) {
  NumoraInfo info;
  info.CallInfo = callInfo(call);
  info.Peer = *call.remotePeer;
  info.SecurityLevel = numoraSecurityLevel(call.signed_, call.encrypted);
  info.Status = call.status;
  info.Service = call.service;
  info.MethodName = call.methodName;
  info.ReqCompFormat = GetPayloadFormat(call, true);
  return info;
}

}  // namespace

NumoraRecordRPCOp& NumoraRecordRPC() {
  // Never deleted, so the reference stays valid even while static objects are being destroyed at
  // exit.
  static auto* op = new NumoraRecordRPCOp();
  return *op;
}

NumoraServerRPCStartOp& NumoraServerRPCStart() {
  static auto* op = new NumoraServerRPCStartOp();
  return *op;
}

std::string_view numoraSecurityLevel(bool isSigned, bool isEncrypted) {
  if (!isSigned) return "SSL_NONE";
  return isEncrypted ? "SSL_PRIVACY_AND_INTEGRITY" : "SSL_INTEGRITY";
}

void numoraRPCHook(hookEvent event, Call& call, rpctrace::Payload&) {
  if (!EnableInstrumentation || !NumoraRecordRPC()) return;
  switch (event) {
    case hookClientFinished:
    case hookServerResponse: {
      NumoraInfo info = infoOf(call);
      info.Server = event == hookServerResponse;
      info.RespCompFormat = GetPayloadFormat(call, false);
      NumoraRecordRPC()(Call::Context(&call), info);
      return;
    }
    case hookServerRequest:
      // Tested on its own because the check above covers only the recording operation, and calling
      // an empty std::function throws.
      if (NumoraServerRPCStart()) NumoraServerRPCStart()(call.numora.get(), call.id);
      return;
    default:
      return;
  }
}

}  // namespace rpc
