// The request-trace hook, its three steps and the size hook.
#include "net/rpc/requestz_hook.h"

#include <memory>
#include <string>

#include "core/context_object.h"
#include "core/peer_seconds.h"
#include "net/rpc/auth_info.h"
#include "net/rpc/call.h"
#include "net/rpc/call_context.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "net/rpc/rpctypes/peer.h"
#include "util/status/status.h"

namespace rpc {
namespace {

// Feeds a call's events into its trace record: requestzHook maps each event to a step, the steps
// pick the message type and copy the call's facts, and the finishing events pass the status to
// Finish. The record is created on first use and owned by the call. Client calls record payloads
// and the finish only after the start step has set traceStarted; server-side events do not check
// that flag.
rpctrace::Trace& traceRecordOf(Call& call) {
  if (call.trace == nullptr) call.trace = std::make_unique<rpctrace::Trace>();
  return *call.trace;
}

bool isClientCall(const Call& call) { return call.client != nullptr; }

// Steps 2 to 4 of the request payload, shared by both payload directions.
void recordPayloadAndFacts(Call& call, const rpctrace::Payload& pay, const google::protobuf::Message* type) {
  rpctrace::Trace& record = traceRecordOf(call);
  // A control message or an unknown type records no payload, but the auth and network facts below
  // are still refreshed.
  if (!pay.PureControlMessage && type != nullptr) record.RecordPayload(pay, *type);
  call.traceAuth->PrivacyBoosted = call.privacyBoosted;
  // Without authInfo the earlier value stays, which after traceRequestStart is "none".
  if (call.authInfo != nullptr) call.traceAuth->Security = call.authInfo->Protocol();
  record.SetAuth(*call.traceAuth);
  call.traceNetwork->RemoteAddr = call.remoteAddr;
  // remotePeer and effectiveQOS must be set by now. The start step does not fill RemoteAddr or
  // Peer; this one does.
  call.traceNetwork->Peer = *call.remotePeer;
  call.traceNetwork->QOS = *call.effectiveQOS;
  if (isClientCall(call)) call.traceNetwork->Protocol = call.client->protocol;
  record.SetNetwork(*call.traceNetwork);
}

}  // namespace

void traceRequestStart(Call& call) {
  rpctrace::Trace& record = traceRecordOf(call);
  const bool client = isClientCall(call);
  if (client) {
    record.SetClientInfo({.FailFast = call.failFast});
    call.traceNetwork->Protocol = call.client->protocol;
  }
  call.traceNetwork->QOS = *call.effectiveQOS;
  record.SetNetwork(*call.traceNetwork);
  call.traceAuth->Security = call.authInfo != nullptr ? call.authInfo->Protocol() : "none";
  record.SetAuth(*call.traceAuth);
  call.traceLifetime->Start = call.Start;
  // A server's request header is a peer's: its seconds go through the guarded
  // conversion, so no value reaches an undefined one.
  if (call.req != nullptr && call.req->has_deadline()) {
    call.traceLifetime->Deadline = core::DurationFromSeconds(call.req->deadline());
  }
  record.SetLifetime(*call.traceLifetime);
  // For a service named Search, a client call starts as Sent.Search and a server call as
  // Recv.Search.
  record.Start(core::ContextFromObject(call.ctx), (client ? "Sent." : "Recv.") + call.service, call.methodName);
}

void traceRequestPayload(Call& call, const rpctrace::Payload& pay) {
  const google::protobuf::Message* type = nullptr;
  if (call.md != nullptr) type = call.md->ArgumentType;
  // The stream descriptor is also consulted when the method has no ArgumentType, unlike in
  // traceResponse, where a present md rules it out.
  if (type == nullptr && call.sd != nullptr) type = call.sd->ClientMessageType;
  recordPayloadAndFacts(call, pay, type);
}

void traceResponse(Call& call, const rpctrace::Payload& pay, bool stream) {
  const google::protobuf::Message* type = nullptr;
  if (call.md != nullptr) {
    type = stream ? call.md->StreamType : call.md->ResultType;
  } else if (call.sd != nullptr) {
    type = (call.sd->OptionalFields & StDLegacyResultType) != 0 ? call.sd->LegacyMixedResultType
                                                                 : call.sd->ServerMessageType;
  }
  recordPayloadAndFacts(call, pay, type);
}

void requestzHook(hookEvent event, Call& call, rpctrace::Payload& pay) {
  if (!EnableInstrumentation) return;
  switch (event) {
    case hookClientRequestStart:
      traceRequestStart(call);
      // Later events of a client call are skipped unless this ran, so a call whose start was not
      // traced gets no partial record.
      call.traceStarted = true;
      return;
    case hookClientRequestPayload:
      if (call.traceStarted) traceRequestPayload(call, pay);
      return;
    case hookClientStreamReply:
      if (isClientCall(call)) {
        if (call.traceStarted) traceResponse(call, pay, true);
      } else if (call.conn != nullptr) {
        // A stream message from the client.
        traceRequestPayload(call, pay);
      }
      return;
    case hookClientResponse:
      if (call.traceStarted) traceResponse(call, pay, false);
      return;
    case hookClientFinished:
      if (call.traceStarted) traceRecordOf(call).Finish(call.status.get());
      return;
    case hookServerRequest:
      traceRequestStart(call);
      traceRequestPayload(call, pay);
      return;
    case hookServerStreamReply:
      traceResponse(call, pay, true);
      return;
    case hookServerResponse:
      // A missing status and code 0 both count as success. After an error no response payload is
      // recorded, but Finish still runs.
      if (call.status == nullptr || call.status->code() == 0) traceResponse(call, pay, false);
      traceRecordOf(call).Finish(call.status.get());
      return;
  }
}

PayloadSize requestzSizeHook(const MethodDesc*, const StreamDesc*, int32_t) {
  // The limit is loaded each time, so a change applies from the next query; the descriptors do not
  // affect it.
  return {rpctrace::maxRequestzPayload.load(), true};
}

namespace internal {

void appendRequestzHooks() {
  // Appends without looking for an earlier entry, so running this twice would register both hooks
  // twice.
  hooks().push_back({"requestzHook", requestzHook});
  sizeHooks().push_back(requestzSizeHook);
}

}  // namespace internal

}  // namespace rpc
