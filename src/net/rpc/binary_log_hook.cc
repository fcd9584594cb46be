// The binary log's call hook: the record type, header and payload type of
// each call event.
#include "net/rpc/binary_log_hook.h"

#include <optional>

#include <google/protobuf/message.h>

#include "net/rpc/binary_log.h"
#include "net/rpc/binary_log_record.h"
#include "net/rpc/binary_log_settings.h"
#include "net/rpc/call.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "perftools/tracing/trace/trace.h"

namespace rpc {
namespace {

// What one event logs: a record type, the message type of its payload (null
// when unknown) and whether it carries the request header.
struct eventRecord {
  int32_t type = 0;
  const google::protobuf::Message* payloadType = nullptr;
  bool request = false;
};

const google::protobuf::Message* argumentType(const Call& call) {
  return call.md != nullptr ? call.md->ArgumentType : nullptr;
}
const google::protobuf::Message* resultType(const Call& call) {
  return call.md != nullptr ? call.md->ResultType : nullptr;
}

eventRecord requestRecord(const Call& call, int32_t methodType, int32_t streamType) {
  if (call.sd != nullptr) return {streamType, call.sd->ClientMessageType, true};
  return {methodType, argumentType(call), true};
}

// The server's stream reply: a legacy stream that sets its result type
// answers in the mixed type.
const google::protobuf::Message* serverStreamReplyType(const StreamDesc& sd) {
  if ((sd.OptionalFields & StDLegacyResultType) != 0) return sd.LegacyMixedResultType;
  return sd.ServerMessageType;
}

// The record of `event`; none when the event logs nothing. Marks a client
// call whose request is logged.
std::optional<eventRecord> recordOf(hookEvent event, Call& call) {
  switch (event) {
    case hookClientRequestPayload:
      call.logStarted = true;
      return requestRecord(call, RPC_LogEntry::CLIENT_REQUEST, RPC_LogEntry::STREAM_CLIENT_REQUEST);
    case hookClientStreamReply:
      if (!call.logStarted) return std::nullopt;
      if (call.sd != nullptr) return eventRecord{RPC_LogEntry::STREAM_CLIENT_RESPONSE, call.sd->ServerMessageType};
      return eventRecord{RPC_LogEntry::CLIENT_RESPONSE, resultType(call)};
    case hookClientResponse:
      if (!call.logStarted) return std::nullopt;
      return eventRecord{RPC_LogEntry::CLIENT_RESPONSE, resultType(call)};
    case hookServerRequest:
      return requestRecord(call, RPC_LogEntry::SERVER_REQUEST, RPC_LogEntry::STREAM_SERVER_REQUEST);
    case hookServerStreamReply:
      if (call.sd != nullptr) return eventRecord{RPC_LogEntry::STREAM_SERVER_RESPONSE, serverStreamReplyType(*call.sd)};
      return eventRecord{RPC_LogEntry::SERVER_RESPONSE, resultType(call)};
    case hookServerResponse:
      return eventRecord{RPC_LogEntry::SERVER_RESPONSE, resultType(call)};
    case hookClientRequestStart:
    case hookClientFinished:
      break;
  }
  return std::nullopt;
}

}  // namespace

void logCallEvent(logQueue& q, hookEvent event, Call& call, const rpctrace::Payload& pay) {
  if (!EnableBinaryLogging()) return;
  const std::optional<eventRecord> r = recordOf(event, call);
  if (!r) return;
  logBinaryRecord(q, {.type = r->type,
                      .request = r->request ? call.req.get() : nullptr,
                      .response = r->request ? nullptr : call.resp.get(),
                      .payload = pay.Pay.value_or(std::string_view()),
                      .payloadLen = pay.PayLen,
                      .payloadType = r->payloadType != nullptr ? std::string_view(r->payloadType->GetDescriptor()->full_name())
                                                               : std::string_view(),
                      .remoteAddr = &call.remoteAddr,
                      .traceID = call.span->TraceID,
                      .callID = call.id,
                      .md = call.md,
                      .sd = call.sd});
}

void binaryLogHook(hookEvent event, Call& call, rpctrace::Payload& pay) {
  logCallEvent(binaryLogQueue(), event, call, pay);
}

}  // namespace rpc
