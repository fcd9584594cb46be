// The tracing and stats facts of a client call's request header.
#include "net/rpc/trace_info.h"

#include "net/proto2/bridge/message_set.h"
#include "net/rpc/call.h"
#include "net/rpc/debug_log.h"
#include "net/rpc/rpc.pb.h"
#include "perftools/tracing/proto/rpc_traced_request.pb.h"
#include "perftools/tracing/trace/trace.h"
#include "stats/numora/handle.h"

namespace rpc {
namespace {

// The debug log's part of a starting call: the side channel, then the
// request record.
void addDebugLog(RPC_Request& req, const Call& call, const marblotspan::Span& span) {
  // The operation works on a copy, null when the header has no extensions, so a failed write
  // cannot leave half-changed extensions in the header.
  std::unique_ptr<proto2::bridge::MessageSet> sideChannel;
  if (req.has_request_extensions()) {
    sideChannel = std::make_unique<proto2::bridge::MessageSet>(req.request_extensions());
  }
  if (core::Error err = AddToSideChannelOp()(span, sideChannel)) {
    logDebugLogError("failed to write MarblotSpan to sidechannel: %v", err);
  } else if (sideChannel != nullptr) {
    *req.mutable_request_extensions() = std::move(*sideChannel);
  }
  // Reached after a failed side channel too: the two parts are independent, and only a call
  // without args skips the record.
  if (call.args == nullptr) return;
  if (core::Error err = span.LogRPCRequest("/" + call.service + "." + call.methodName, *call.args)) {
    logDebugLogError("failed to log RPC request to Marblot: %v", err);
  }
}

}  // namespace

void fillTraceInfo(RPC_Request& req, Call& call) {
  const trace::Span& span = *call.span;
  if (span.Mask != 0) req.set_trace_mask(static_cast<int32_t>(span.Mask));
  req.set_global_id(span.TraceID);
  perftools::tracing::RPCTracedRequest& traced = *req.mutable_traced_info();
  // The header may be filled more than once; without the clear, an inverse probability from an
  // earlier fill would survive one whose probability is 0.
  traced.Clear();
  traced.set_parent_span_id(span.ParentID);
  traced.set_initiator_id(span.InitiatorID);
  // A probability of 0.25 is sent as 4; 0 would divide by zero, so the field stays absent.
  if (span.SamplingProbability > 0) traced.set_inverse_sampling_probability(1 / span.SamplingProbability);
  if (std::shared_ptr<const marblotspan::Span> debugLog = debugLogSpanOf(call)) addDebugLog(req, call, *debugLog);
}

void fillNumoraInfo(RPC_Request& req, const numora::Handle* handle) {
  if (handle == nullptr) return;
  if (std::shared_ptr<const rpc::NumoraContext> context = handle->Proto()) *req.mutable_numora_context() = *context;
  // The tags may name no criticality; ok is then false and the field stays absent, which differs
  // from sending 0.
  if (auto [criticality, ok] = handle->InternalCriticalityFromTags(); ok) {
    req.set_criticality(static_cast<int32_t>(criticality));
  }
}

}  // namespace rpc
