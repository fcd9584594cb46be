// The process's binary RPC log: its queue and writer task, made at static
// initialisation even with logging off; the flush hook; and the flush task
// that a start-up hook starts while --rpc_binarylog is on.
#pragma once

#include <functional>
#include <thread>

#include "core/duration.h"

namespace rpc {

class binaryInfoLog;
class logQueue;

// How often the flush task flushes.
inline constexpr core::Duration kBinaryLogFlushEvery = std::chrono::seconds(60);

// The process's binary information log and queue.
binaryInfoLog& binaryInfo();
logQueue& binaryLogQueue();

// The flush hook: while --rpc_binarylog is on, flushes the process's log.
void flushBinaryLog();
// Makes the writer of `q` write everything queued, then flushes its log:
// "rpc: failed to flush binary log to %v: %v" at ERROR, or "rpc: flushed
// binary log to %q" at verbosity 1, with the record file's name.
void flushBinaryLogOf(logQueue& q);

// Forever waits kBinaryLogFlushEvery and then calls `flush`; ends when the
// wait answers an error (the task is stopped).
std::jthread startBinaryLogFlushTask(std::function<void()> flush);

namespace internal {
// Static initialisation: the environment defaults, the counters, the queue
// and its writer task.
void initBinaryLog();
// Further steps: the flush hook; the start-up hook that starts the flush
// task.
void registerBinaryLogFlushHook();
void registerBinaryLogFlushStarter();
// The start-up hook's work; true when it started the task.
bool startBinaryLogFlushTaskIfOn();
}  // namespace internal

}  // namespace rpc
