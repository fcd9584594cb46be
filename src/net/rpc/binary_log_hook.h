// The binary log's call hook: turns the events of a call into binary RPC log
// records (request and response headers with their kept payloads) while
// --rpc_binarylog is on. First in the process's hook list.
#pragma once

#include "net/rpc/call_hooks.h"

namespace rpc {

class logQueue;

// Logs the record of `event` for `call` to the process's queue.
void binaryLogHook(hookEvent event, Call& call, rpctrace::Payload& pay);

// The same to `q`: a client request marks the call as logged, and its
// replies are logged only when so marked; server events always log; events
// 0 and 4 log nothing.
void logCallEvent(logQueue& q, hookEvent event, Call& call, const rpctrace::Payload& pay);

}  // namespace rpc
