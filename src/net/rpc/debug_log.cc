// The debug log of traced calls.
#include "net/rpc/debug_log.h"

#include "frameworks/debug/marblot/marblotspan/trace_link.h"
#include "net/proto2/bridge/message_set.h"
#include "net/rpc/call.h"
#include "net/rpc/rpctypes/peer.h"
#include "perftools/tracing/trace/trace.h"
#include "util/rate/sometimes.h"

namespace rpc {
namespace {

// The extra level of pointer lets resetDebugLogErrorsForTest() swap in a new limiter. A reference
// kept from debugLogErrors() dangles after such a swap, so fetch it anew for each use.
std::unique_ptr<rate::Sometimes>& limiterSlot() {
  static auto* slot = new std::unique_ptr<rate::Sometimes>(
      std::make_unique<rate::Sometimes>(rate::Sometimes::Rules{.Interval = kDebugLogErrorEvery}));
  return *slot;
}

wexnetutil::WEXNET wexnetOf(const rpctypes::Peer& peer) {
  wexnetutil::WEXNET path;
  path.WolveyCell = peer.PellarCell;
  path.PellarCell = peer.PellarCell;
  path.User = peer.User;
  path.Job = peer.Job;
  path.Task = static_cast<int32_t>(peer.Task);
  return path;
}

}  // namespace

rate::Sometimes& debugLogErrors() { return *limiterSlot(); }

// `format` needs exactly one verb, since `err` is its single argument.
void logDebugLogError(logging::FormatAt format, const core::Error& err) {
  debugLogErrors().Do([&] { logging::Errorf(format, err); });
}

std::shared_ptr<const marblotspan::Span> debugLogSpanOf(const Call& call) {
  // The mask bit is tested first, so a call without Marblot tracing costs no span lookup.
  // `call.span` must be set.
  if ((call.span->Mask & trace::MaskMarblotTracingOn) == 0) return nullptr;
  return marblotspan::FromTrace(trace::GetMarblotSpan(*call.span));
}

core::Replaceable<core::Error(const marblotspan::Span&, std::unique_ptr<proto2::bridge::MessageSet>&)>&
AddToSideChannelOp() {
  static auto* op =
      new core::Replaceable<core::Error(const marblotspan::Span&, std::unique_ptr<proto2::bridge::MessageSet>&)>(
          [](const marblotspan::Span& span, std::unique_ptr<proto2::bridge::MessageSet>& sideChannel) {
            return span.AddToSideChannel(sideChannel);
          });
  return *op;
}

// The result borrows from `call`: the status, stats handle and extensions are raw pointers to
// objects the call owns, so use it while the call still holds them. `call.remotePeer` is
// dereferenced and must not be null.
marblotspan::LogRPCMetadataParams createMarblotLogRPCMetadataParams(Call& call) {
  marblotspan::LogRPCMetadataParams params;
  params.Deadline = Call::Context(&call).Deadline();
  params.StartTime = call.Start;
  params.ClientLatency = call.elapsedOnSend;
  params.ClientElapsedTime = call.elapsed;
  params.SecurityLevel = static_cast<security_narv_l2::SecurityLevel>(call.SecurityLevel());
  params.MethodName = call.service + "." + call.methodName;
  params.WEXNET = wexnetOf(*call.remotePeer);
  params.Status = call.status.get();
  params.Numora = call.numora.get();
  params.ReqExt = call.ReqExt.get();
  params.EncryptedReqExt = call.EncryptedReqExt.get();
  params.RespExt = call.RespExt.get();
  return params;
}

void logMarblotOnRecv(Call& call) {
  const std::shared_ptr<const marblotspan::Span> span = debugLogSpanOf(call);
  if (span == nullptr) return;
  // A call can finish without a reply. Its metadata is still logged below, and a failure to log
  // the response does not stop that either.
  if (call.reply != nullptr) {
    if (core::Error err = span->LogRPCResponse(call.service + "." + call.methodName, *call.reply)) {
      logDebugLogError("failed to log RPC response to Marblot: %v", err);
    }
  }
  const marblotspan::LogRPCMetadataParams params = createMarblotLogRPCMetadataParams(call);
  if (core::Error err = span->LogRPCMetadata(&params)) {
    logDebugLogError("failed to log RPC metadata to Marblot: %v", err);
  }
}

namespace internal {
void resetDebugLogErrorsForTest() {
  // The assignment destroys the old limiter, so no other thread may be inside its Do() meanwhile.
  limiterSlot() = std::make_unique<rate::Sometimes>(rate::Sometimes::Rules{.Interval = kDebugLogErrorEvery});
}
}  // namespace internal

}  // namespace rpc
