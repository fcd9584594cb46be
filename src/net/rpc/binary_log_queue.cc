// The binary RPC log's queue, its writer task, the binary information log and
// the log code's counters.
#include "net/rpc/binary_log_queue.h"

#include "base/log/log.h"
#include "file/logging/binarylog.h"
#include "monitoring/quorz/quorz.h"
#include "net/rpc/rpc.pb.h"

namespace rpc {
namespace {

// Carries finished records from calling threads to one background writer under a byte budget, and
// counts errors and drops. An entry comes from the free stack or is newly made, is filled without
// the lock, queued by commit, written by writerLoop outside the lock, and then returned to the
// free stack. mu_ guards the lists, the byte counts and state_, which tells callers whether the
// writer needs a wake-up. To flush queued records, call WaitWritten first and the log's Flush
// after it.
constexpr int kInfoSeverity = 0;
constexpr std::string_view kRecordType = "rpc_logentry";

// Made on first use, published at static initialisation; never destroyed.
const std::shared_ptr<quorz::Int>& errorCounter() {
  static auto* count = new std::shared_ptr<quorz::Int>(std::make_shared<quorz::Int>());
  return *count;
}
const std::shared_ptr<quorz::Int>& droppedCounter() {
  static auto* count = new std::shared_ptr<quorz::Int>(std::make_shared<quorz::Int>());
  return *count;
}
quorz::Int& errorCount() { return *errorCounter(); }
quorz::Int& droppedCount() { return *droppedCounter(); }

}  // namespace

logEntry::logEntry() { buf.reserve(kEntryBufferBytes); }
logEntry::~logEntry() = default;

RPC_LogEntry& logEntry::scratch() {
  if (!scratch_) scratch_ = std::make_unique<RPC_LogEntry>();
  return *scratch_;
}

void binaryLogErr(const core::Error& err) {
  logging::V(2).Info("rpc: binarylog: ", err);
  errorCount().Add(1);
}

int64_t binaryLogErrors() { return errorCount().Get(); }
int64_t binaryLogEntriesDropped() { return droppedCount().Get(); }

namespace internal {
void publishBinaryLogCounters() {
  quorz::Publish("rpc-binary-log-errors", errorCounter());
  quorz::Publish("rpc-binary-log-entries-dropped", droppedCounter());
}
}  // namespace internal

binaryInfoLog::binaryInfoLog() : binaryInfoLog([] { return binarylog::New(kInfoSeverity); }) {}
binaryInfoLog::binaryInfoLog(Opener open) : open_(std::move(open)) {}
binaryInfoLog::~binaryInfoLog() = default;

binarylog::Log& binaryInfoLog::openLocked() {
  if (!log_) log_ = open_();
  return *log_;
}

core::Error binaryInfoLog::Write(const logEntry& entry) {
  std::lock_guard lock(mu_);
  return openLocked().Write(0, entry.traceID, entry.callID, entry.buf, kRecordType, entry.timestamp);
}

std::pair<std::string, core::Error> binaryInfoLog::Flush() {
  std::lock_guard lock(mu_);
  // A flush before any write opens the log too. The file name is read under the same lock, so no
  // Write comes between the flush and the name.
  binarylog::Log& log = openLocked();
  core::Error err = log.Flush();
  return {log.route().filename(), err};
}

logQueue::logQueue(binaryInfoLog& out, int64_t bytesMax, std::chrono::nanoseconds gather)
    : out_(out), bytesMax_(bytesMax), gather_(gather) {}

void logQueue::startWriter() {
  std::call_once(writerOnce_, [this] {
    writer_ = std::jthread([this] { writerLoop(); });
    writerStarted_.store(true, std::memory_order_release);
  });
}

logQueue::~logQueue() {
  {
    // Set under mu_ so that the writer cannot check closed_, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wake_cv_.notify_all();
}

int64_t logQueue::bytesUsed() const {
  std::lock_guard lock(mu_);
  return bytesUsed_;
}

void logQueue::keepFreeLocked(std::unique_ptr<logEntry> e) {
  if (bytesUsed_ + e->size() > bytesMax_) return;
  bytesUsed_ += e->size();
  free_.push_back(std::move(e));
}

// With 5000 bytes free, a request for 11264 discards one free entry of 10344 bytes, leaving 15344.
// Queued entries are not touched, so false means the whole free stack is gone and the room still
// too small.
bool logQueue::makeRoomLocked(int64_t bytes) {
  while (bytesMax_ - bytesUsed_ < bytes) {
    if (free_.empty()) return false;
    bytesUsed_ -= free_.back()->size();
    free_.pop_back();
  }
  return true;
}

std::unique_ptr<logEntry> logQueue::take() {
  std::unique_ptr<logEntry> e;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      e = std::move(free_.back());
      free_.pop_back();
      // While a call fills the entry its bytes are counted nowhere; commit or keepFreeLocked adds
      // them again with the size they have by then.
      bytesUsed_ -= e->size();
      if (bytesUsed_ < 0) logging::Error("BUG: rpc: logQueue bytesUsed < 0");
    }
    if (!makeRoomLocked(kEntryRoomBytes)) {
      if (e) keepFreeLocked(std::move(e));
      droppedCount().Add(1);
      return nullptr;
    }
  }
  if (!e) return std::make_unique<logEntry>();
  e->buf.clear();
  return e;
}

void logQueue::failed(std::unique_ptr<logEntry> e, const core::Error& err) {
  binaryLogErr(err);
  std::lock_guard lock(mu_);
  keepFreeLocked(std::move(e));
}

// Sets kBusy under the lock, so that of several records arriving at once only the first wakes the
// writer.
bool logQueue::handWorkLocked() {
  if (state_ == writerState::kBusy) return false;
  state_ = writerState::kBusy;
  return true;
}

void logQueue::commit(std::unique_ptr<logEntry> e) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // Measured anew, since filling may have grown the buffer, and other calls may have used up the
    // room take() found.
    const int64_t size = e->size();
    if (!makeRoomLocked(size)) {
      droppedCount().Add(1);
      return;
    }
    bytesUsed_ += size;
    queuedBytes_ += size;
    queued_.push_back(std::move(e));
    // A gathering writer is woken early only before the queue takes a large
    // share of the budget, so that gathering never makes records drop.
    if (state_ == writerState::kIdle || (state_ == writerState::kGathering && queuedBytes_ >= bytesMax_ / 16)) {
      wake = handWorkLocked();
      ++recordWakeups_;
    }
  }
  // A writer started here finds the record queued: it needs no wake-up.
  startWriter();
  if (wake) wake_cv_.notify_one();
}

void logQueue::WaitWritten() {
  // No record has been queued before this call: there is nothing to wait for.
  if (!writerStarted()) return;
  std::unique_lock lock(mu_);
  // A busy writer needs no notification: it compares the two counts before it sleeps again and
  // runs another pass, even with an empty queue.
  const uint64_t ticket = ++waitsAsked_;
  if (handWorkLocked()) wake_cv_.notify_one();
  written_cv_.wait(lock, [&] { return waitsAnswered_ >= ticket; });
}

int64_t logQueue::recordWakeupsForTest() const {
  std::lock_guard lock(mu_);
  return recordWakeups_;
}

void logQueue::AwaitWriterWaitingForTest(bool idle) {
  const writerState want = idle ? writerState::kIdle : writerState::kGathering;
  std::unique_lock lock(mu_);
  waiting_cv_.wait(lock, [&] { return state_ == want; });
}

void logQueue::writerLoop() {
  const auto handedWork = [&] { return state_ == writerState::kBusy || closed_; };
  std::unique_lock lock(mu_);
  for (;;) {
    if (queued_.empty() && waitsAnswered_ == waitsAsked_ && !closed_) {
      state_ = writerState::kGathering;
      waiting_cv_.notify_all();
      wake_cv_.wait_for(lock, gather_, handedWork);
      // Records that came during gathering without reaching the threshold leave state_ at
      // kGathering; the non-empty queue then sends the writer on to write instead of idling.
      if (!handedWork() && queued_.empty()) {
        state_ = writerState::kIdle;
        waiting_cv_.notify_all();
        wake_cv_.wait(lock, handedWork);
      }
      state_ = writerState::kBusy;
    }
    if (closed_) return;
    // The emptied list of the last pass becomes the queue's.
    writing_.swap(queued_);
    // Read under the same lock as the swap, so each ticket up to this number has its records in
    // this pass or an earlier one. With 3 asked, a fourth call made during the writing waits for
    // the next pass.
    const uint64_t answering = waitsAsked_;
    queuedBytes_ = 0;
    lock.unlock();
    for (const std::unique_ptr<logEntry>& e : writing_) {
      // A failed write loses only its record: the entry is recycled and waiting flushes are still
      // answered.
      if (core::Error err = out_.Write(*e)) binaryLogErr(err);
    }
    lock.lock();
    // Written entries become free ones, still counted in bytesUsed_.
    for (std::unique_ptr<logEntry>& e : writing_) free_.push_back(std::move(e));
    writing_.clear();
    if (answering != waitsAnswered_) {
      waitsAnswered_ = answering;
      written_cv_.notify_all();
    }
  }
}

}  // namespace rpc
