// The tracing hook.
#include "net/rpc/dravel_hook.h"

#include "core/context_object.h"
#include "core/peer_seconds.h"
#include "net/base/netqos/netqos.h"
#include "net/rpc/call.h"
#include "net/rpc/call_context.h"
#include "net/rpc/conn.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "perftools/tracing/trace/trace.h"

namespace rpc {
namespace {

// Turns the events of a call into annotations on its trace record. dravelHook drops events that
// are not sampled, wraps the call's record in recordOps and hands over to annotateTrace, which
// picks one of three helpers by event. The helpers update facts kept in the call and pass them on
// through traceRecordOps, so the same sequence can run against another implementation. Those facts
// are dereferenced unchecked and must be set before the event arrives.
constexpr trace::Mask kAnnotatedKinds =
    trace::MaskRPCTracingOn | trace::MaskSkeletalTracingOn | trace::MaskSpeculativeCollectingOn;

// The operations on the call's own record.
class recordOps final : public traceRecordOps {
 public:
  explicit recordOps(rpctrace::Trace& t) : t_(t) {}
  void SetLifetime(const rpctrace::Lifetime& lifetime) override { t_.SetLifetime(lifetime); }
  void SetAuth(const rpctrace::Auth& auth) override { t_.SetAuth(auth); }
  void SetNetwork(const rpctrace::Network& network) override { t_.SetNetwork(network); }
  void SetStreamState(const rpctrace::StreamState& state) override { t_.SetStreamState(state); }
  void DravelCompressionFormat(const core::Context& ctx, int32_t format, bool isRequest) override {
    t_.DravelCompressionFormat(ctx, format, isRequest);
  }
  void DravelRequestPayload(const core::Context& ctx, const rpctrace::Payload& pay,
                            const rpctrace::FlagsData& flags) override {
    t_.DravelRequestPayload(ctx, pay, flags);
  }
  void DravelResponsePayload(const core::Context& ctx, const rpctrace::Payload& pay, const ::status::Status* st,
                             const rpctrace::FlagsData& flags) override {
    t_.DravelResponsePayload(ctx, pay, st, flags);
  }

 private:
  // Borrowed, not owned: the record must outlive this object, which dravelHook builds on the stack
  // for a single event.
  rpctrace::Trace& t_;
};

// A call with no request header counts as not suppressing duplicates, so the helpers can ask
// without a check of their own.
bool suppressDups(const Call& call) { return call.req != nullptr && call.req->suppress_dups(); }

// Events 1 and 5: the request sent or received. At event 5 the header is a
// peer's, so its deadline is converted with the bounds of peer seconds.
void annotateRequest(hookEvent event, Call& call, const rpctrace::Payload& pay, const core::Context& ctx,
                     traceRecordOps& ops) {
  // A reference, not a copy: Start and Deadline stay in the call, and annotateFinish reports them
  // again beside the elapsed times.
  rpctrace::Lifetime& lifetime = *call.traceLifetime;
  lifetime.Start = call.Start;
  if (call.req != nullptr && call.req->has_deadline()) {
    lifetime.Deadline = core::DurationFromSeconds(call.req->deadline());
  }
  ops.SetLifetime(lifetime);
  call.traceAuth->Encrypted = call.encrypted;
  call.traceAuth->Signed = call.signed_;
  ops.SetAuth(*call.traceAuth);
  call.traceNetwork->QOS = *call.effectiveQOS;
  // Without a connection LocalAddr keeps its earlier value, and the network facts are still
  // reported.
  if (call.conn != nullptr) call.traceNetwork->LocalAddr = call.conn->laddr;
  ops.SetNetwork(*call.traceNetwork);
  const int32_t requestFormat = GetPayloadFormat(call, true);
  // Only the sending client announces the format as a separate annotation; at the server's event
  // it travels in the payload's flags alone. The response's format is passed as 0 here, and
  // annotateFinish supplies the real one.
  if (event == hookClientRequestPayload) ops.DravelCompressionFormat(ctx, requestFormat, true);
  ops.DravelRequestPayload(ctx, pay,
                           {.RequestCompressionFormat = requestFormat,
                            .ResponseCompressionFormat = 0,
                            .FailFast = call.userFailFast == failFastTrue,
                            .Streaming = call.streaming,
                            .SuppressDups = suppressDups(call)});
}

// Events 2 and 6: a stream message.
void annotateStreamMessage(hookEvent event, Call& call, const rpctrace::Payload& pay, const core::Context& ctx,
                           traceRecordOps& ops) {
  call.traceStream->Seqno = call.seqno;
  ops.SetStreamState(*call.traceStream);
  // The server announces the response format just before the message with seqno 0; messages 1, 2
  // and so on carry only their payload. The client leaves this announcement to annotateFinish.
  if (event == hookServerStreamReply && call.seqno == 0) {
    ops.DravelCompressionFormat(ctx, GetPayloadFormat(call, false), false);
  }
  // The null status marks a message sent before the call has an outcome. Flags not named here keep
  // their defaults.
  ops.DravelResponsePayload(ctx, pay, nullptr,
                            {.FailFast = call.userFailFast == failFastTrue, .Streaming = call.streaming});
}

// Events 4 and 7: the call finished.
void annotateFinish(hookEvent event, Call& call, const rpctrace::Payload& pay, const core::Context& ctx,
                    traceRecordOps& ops) {
  rpctrace::Lifetime& lifetime = *call.traceLifetime;
  lifetime.Elapsed = call.elapsed;
  lifetime.ServerStart = call.serverStart;
  lifetime.ServerElapsed = call.serverElapsed;
  ops.SetLifetime(lifetime);
  call.traceStream->Seqno = call.seqno;
  // Must be set before SetStreamState, or the closing state would look like that of one more
  // message.
  call.traceStream->Final = true;
  ops.SetStreamState(*call.traceStream);
  const int32_t responseFormat = GetPayloadFormat(call, false);
  if (event == hookClientFinished) ops.DravelCompressionFormat(ctx, responseFormat, false);
  // The call keeps ownership of the status; only a plain pointer is lent for this annotation.
  ops.DravelResponsePayload(ctx, pay, call.status.get(),
                            {.RequestCompressionFormat = GetPayloadFormat(call, true),
                             .ResponseCompressionFormat = responseFormat,
                             .FailFast = call.userFailFast == failFastTrue,
                             .Streaming = call.streaming,
                             .SuppressDups = suppressDups(call)});
}

}  // namespace

void annotateTrace(hookEvent event, Call& call, const rpctrace::Payload& pay, traceRecordOps& ops) {
  const core::Context ctx = core::ContextFromObject(call.ctx);
  switch (event) {
    case hookClientRequestPayload:
    case hookServerRequest:
      annotateRequest(event, call, pay, ctx, ops);
      return;
    case hookClientStreamReply:
    case hookServerStreamReply:
      annotateStreamMessage(event, call, pay, ctx, ops);
      return;
    case hookClientFinished:
    case hookServerResponse:
      annotateFinish(event, call, pay, ctx, ops);
      return;
    case hookClientRequestStart:
    case hookClientResponse:
      return;
  }
}

void dravelHook(hookEvent event, Call& call, rpctrace::Payload& pay) {
  // Instrumentation is tested first, so the span is not touched while it is off. One shared mask
  // bit is enough to go on.
  if (!EnableInstrumentation || (call.span->Mask & kAnnotatedKinds) == 0) return;
  // Made at the first sampled event and reused by later ones, so that request, messages and finish
  // land in one record. Calls that are not sampled return above and cost no allocation here.
  if (call.trace == nullptr) call.trace = std::make_unique<rpctrace::Trace>();
  recordOps ops(*call.trace);
  annotateTrace(event, call, pay, ops);
}

}  // namespace rpc
