// The request-trace hook: opens, fills and finishes a call's trace record as
// the call passes its hook events, so that every call of either side can be
// followed on the request-trace page; and the size hook that tells the frame
// writer how many payload bytes that trace wants to print.
#pragma once

#include <cstdint>

#include "net/rpc/call_hooks.h"

namespace rpc {

// Client calls: event 0 opens the record (and marks `traceStarted`), 1 to 3
// record payloads, 4 finishes it; nothing happens for a client call whose
// event 0 did not run. Server calls: event 5 opens the record and records the
// request, 2 records a stream message from the client, 6 a stream response, 7
// the response (only without an error) and then finishes it. Nothing while
// instrumentation is off or for an event outside 0 to 7.
void requestzHook(hookEvent event, Call& call, rpctrace::Payload& pay);

// (rpc_max_proto_print_length, true): the flag is read anew for every frame.
PayloadSize requestzSizeHook(const MethodDesc* md, const StreamDesc* sd, int32_t type);

// The record's steps, for the hook and its tests.
//
// Makes the call's record when it has none, gives it the call's client facts
// (fail-fast, the channel's protocol), QoS class, security text ("none"
// without a security layer), start and request deadline, then opens its
// entry: family "Sent." (client) or "Recv." (server) followed by the service,
// titled with the method name.
void traceRequestStart(Call& call);
// Records the request payload with the method's argument type (else the
// stream's client message type); a pure control message or a payload without
// a type is not recorded. The security and network facts (on a client call
// with the channel's protocol) are updated in every case.
void traceRequestPayload(Call& call, const rpctrace::Payload& pay);
// As traceRequestPayload with the response's type: the method's stream type
// (`stream`) or result type; a stream's mixed result type when it is marked
// as a legacy result stream, else its server message type.
void traceResponse(Call& call, const rpctrace::Payload& pay, bool stream);

namespace internal {
// The start-up step: requestzHook last of the call hooks, requestzSizeHook
// after the binary log's size hook.
void appendRequestzHooks();
}  // namespace internal

}  // namespace rpc
