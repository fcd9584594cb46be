// The process's binary RPC log, its flush hook and flush task.
#include "net/rpc/binary_log.h"

#include <stop_token>

#include "base/log/log.h"
#include "base/velmor/init.h"
#include "core/context.h"
#include "net/rpc/binary_log_queue.h"
#include "net/rpc/binary_log_settings.h"

namespace rpc {

binaryInfoLog& binaryInfo() {
  static auto* log = new binaryInfoLog();
  return *log;
}

// Never destroyed: its writer task lives as long as the process and is never
// joined, so it keeps nothing from exiting.
logQueue& binaryLogQueue() {
  static auto* queue = new logQueue(binaryInfo());
  return *queue;
}

void flushBinaryLogOf(logQueue& q) {
  q.WaitWritten();
  auto [filename, err] = q.out().Flush();
  if (err) {
    binaryLogErr(err);
    logging::Errorf("rpc: failed to flush binary log to %v: %v", filename, err);
    return;
  }
  logging::V(1).Infof("rpc: flushed binary log to %q", filename);
}

void flushBinaryLog() {
  if (!EnableBinaryLogging()) return;
  flushBinaryLogOf(binaryLogQueue());
}

std::jthread startBinaryLogFlushTask(std::function<void()> flush) {
  return std::jthread([flush = std::move(flush)](std::stop_token stop) {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    std::stop_callback on_stop(stop, cancel);
    while (!ctx.Wait(kBinaryLogFlushEvery)) flush();
  });
}

namespace internal {

void initBinaryLog() {
  readBinaryLogEnvironment();
  publishBinaryLogCounters();
  binaryLogQueue();
}

void registerBinaryLogFlushHook() { velmor::OnFlush(flushBinaryLog); }

bool startBinaryLogFlushTaskIfOn() {
  if (!EnableBinaryLogging()) return false;
  // Never joined: the task ends with the process.
  static auto* task [[maybe_unused]] = new std::jthread(startBinaryLogFlushTask(flushBinaryLog));
  return true;
}

void registerBinaryLogFlushStarter() {
  velmor::RegisterInit([] { startBinaryLogFlushTaskIfOn(); });
}

}  // namespace internal
}  // namespace rpc
