// The binary RPC log's queue and writer task. A call hands the queue an
// operation that builds one record into a reusable entry; the queue never
// makes the call wait: when its byte budget is used up the record is dropped
// and counted. One writer task drains the queue into the binary information
// log, which it opens on first use. The task starts with the first record: a
// process that logs no call never runs it.
//
// Waking the writer is a system call, dearer than building a record, so a
// record wakes it only when it is idle. After a pass the writer gathers for a
// short while before it goes idle: records queued meanwhile wait for the end
// of that while, unless they fill a sixteenth of the budget or a flush asks for
// them. A flush waits for a count the writer advances, so that neither side
// keeps anything of the other: a caller still waiting when the process ends
// holds no memory, and the writer never reaches into a caller's frame.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace binarylog {
class Log;
}
class RPC_LogEntry;

namespace rpc {

// The budget of queued and cached entries together.
inline constexpr int64_t binaryLogQueueBytes = 16 << 20;
// A new entry's buffer.
inline constexpr size_t kEntryBufferBytes = 10240;
// What an entry costs besides its buffer.
inline constexpr int64_t kEntryOverheadBytes = 104;
// The free budget below which no record is taken on.
inline constexpr int64_t kEntryRoomBytes = 11264;
// How long the writer gathers records after a pass before it goes idle.
inline constexpr std::chrono::milliseconds kWriterGather{2};

// One reusable record buffer.
struct logEntry {
  logEntry();
  ~logEntry();
  logEntry(const logEntry&) = delete;
  logEntry& operator=(const logEntry&) = delete;

  // The record being built, kept so its storage is reused.
  RPC_LogEntry& scratch();
  // What the entry counts against the budget.
  int64_t size() const { return static_cast<int64_t>(buf.capacity()) + kEntryOverheadBytes; }

  uint64_t traceID = 0;
  uint64_t callID = 0;
  core::Time timestamp{};
  std::string buf;  // the serialised record

 private:
  std::unique_ptr<RPC_LogEntry> scratch_;
};

// Counts one error of the log code and writes it at verbosity 2 after
// "rpc: binarylog: ".
void binaryLogErr(const core::Error& err);
// The counters "rpc-binary-log-errors" and "rpc-binary-log-entries-dropped".
int64_t binaryLogErrors();
int64_t binaryLogEntriesDropped();
namespace internal {
// Static initialisation: publishes the two counters.
void publishBinaryLogCounters();
}  // namespace internal

// The binary information log: opened on first use and never closed; writes
// and flushes take its lock.
class binaryInfoLog {
 public:
  using Opener = std::function<std::unique_ptr<binarylog::Log>()>;
  // The default opens the binary log of severity INFO.
  binaryInfoLog();
  explicit binaryInfoLog(Opener open);
  ~binaryInfoLog();

  // Writes one entry as a record of type "rpc_logentry".
  core::Error Write(const logEntry& entry);
  // Flushes the log; answers its record file's name (empty when it writes
  // none) with the error.
  std::pair<std::string, core::Error> Flush();

 private:
  binarylog::Log& openLocked();

  std::mutex mu_;
  Opener open_;
  std::unique_ptr<binarylog::Log> log_;
};

class logQueue {
 public:
  // The writer task starts with the first queued record.
  explicit logQueue(binaryInfoLog& out, int64_t bytesMax = binaryLogQueueBytes,
                    std::chrono::nanoseconds gather = kWriterGather);
  // Stops the writer task (the process's queue lives until exit).
  ~logQueue();
  logQueue(const logQueue&) = delete;
  logQueue& operator=(const logQueue&) = delete;

  // Queues the record that `fill` builds into an entry (emptied buffer),
  // unless the budget is used up. `fill` runs on the caller's task without
  // the queue's lock; an error it returns is reported and nothing queued.
  template <typename Fill>
  void Log(Fill&& fill) {
    std::unique_ptr<logEntry> e = take();
    if (!e) return;
    if (core::Error err = fill(*e)) {
      failed(std::move(e), err);
      return;
    }
    commit(std::move(e));
  }

  // Returns once the writer has written everything queued before the call (at
  // once when nothing was ever queued). Allocates nothing.
  void WaitWritten();
  // Whether the writer task has been started; for tests.
  bool writerStarted() const { return writerStarted_.load(std::memory_order_acquire); }

  binaryInfoLog& out() { return out_; }
  // The bytes counted against the budget.
  int64_t bytesUsed() const;

  // For tests: how often a queued record woke the writer, and a wait until
  // the writer idles (`idle`) or gathers (else).
  int64_t recordWakeupsForTest() const;
  void AwaitWriterWaitingForTest(bool idle);

 private:
  std::unique_ptr<logEntry> take();
  void failed(std::unique_ptr<logEntry> e, const core::Error& err);
  void commit(std::unique_ptr<logEntry> e);
  // Keeps `e` as a free entry when its bytes fit the budget. Holds mu_.
  void keepFreeLocked(std::unique_ptr<logEntry> e);
  // Discards free entries until `bytes` are free or none is left; true when
  // they are free. Holds mu_.
  bool makeRoomLocked(int64_t bytes);
  void writerLoop();
  // Starts the writer task unless it runs already.
  void startWriter();

  // What the writer does, as callers see it.
  enum class writerState {
    kBusy,       // writing, or about to look at the queue: needs no wake-up
    kGathering,  // waiting a while for more records: woken only for a full queue
    kIdle,       // waiting for the next record
  };
  // Hands the writer work: wakes it unless it is busy already. Holds mu_.
  bool handWorkLocked();

  binaryInfoLog& out_;
  const int64_t bytesMax_;
  const std::chrono::nanoseconds gather_;
  mutable std::mutex mu_;
  std::condition_variable wake_cv_;
  std::condition_variable waiting_cv_;  // for AwaitWriterWaitingForTest
  writerState state_ = writerState::kBusy;
  int64_t queuedBytes_ = 0;  // of the queued entries
  int64_t recordWakeups_ = 0;
  bool closed_ = false;  // the writer stops
  // WaitWritten calls so far and those answered: a pass answers every call
  // made before it took the queue.
  uint64_t waitsAsked_ = 0;
  uint64_t waitsAnswered_ = 0;
  std::condition_variable written_cv_;  // for WaitWritten callers
  int64_t bytesUsed_ = 0;
  std::vector<std::unique_ptr<logEntry>> queued_;
  std::vector<std::unique_ptr<logEntry>> free_;  // a stack
  // The pass being written; only the writer task touches it. Kept here, not on
  // the task's stack, so that all the queue holds is reached from the queue.
  std::vector<std::unique_ptr<logEntry>> writing_;
  std::once_flag writerOnce_;
  std::atomic<bool> writerStarted_{false};  // set by the first record once queued
  std::jthread writer_;  // last: stopped and joined before everything above goes
};

}  // namespace rpc
