// The trace sink: receives the trace records of finished spans and delivers
// them to the destination chosen once at start-up (the trace daemon's log
// files, the local sidecar, or nowhere). Producers hand records over through a
// bounded queue and never wait; one writer task owns the destination.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/replaceable.h"
#include "core/result.h"
#include "core/shared_value.h"
#include "util/rate/sometimes.h"

class TraceRecord;

namespace google::protobuf {
class Any;
}  // namespace google::protobuf

namespace perftools::tracing {
class ProcessInfo;
}  // namespace perftools::tracing

namespace tracesink {

class logFile;

// A replacement destination of trace records.
class TraceRecordSink {
 public:
  virtual ~TraceRecordSink() = default;
  virtual void Write(const TraceRecord& record) = 0;
};

// A connection to the local sidecar.
class EnvSink {
 public:
  virtual ~EnvSink() = default;
  virtual core::Error Send(core::Time time, const google::protobuf::Any& entry) = 0;
};

// Makes the sidecar connection for a name and the process description. The
// default, the only one in this program, answers "envelope tracing hooks are
// not installed".
using EnvSinkFactory = core::Result<std::shared_ptr<EnvSink>>(std::string_view name,
                                                               const perftools::tracing::ProcessInfo& info);
core::Replaceable<EnvSinkFactory>& NewEnvSink();

// Whether the local sidecar can be used; the sidecar address's Enabled.
core::Replaceable<bool()>& EnvEnabled();

// True for a record that must not reach the replacement destination.
using RecordFilter = std::function<bool(const TraceRecord& record)>;

// Marks the caller of InstallRecordSinkFilter as entitled to it.
struct RecordFilterAccess {};

// Exported counters; nothing in this program reads them.
struct Stats {
  std::atomic<int64_t> TracingdRecordCount{0};
  std::atomic<int64_t> EnvelopeRecordCount{0};
};

// The time source of the writer's timers. The real one waits on the condition
// until the deadline; a test's manual clock wakes the writer when it advances.
class WriterClock {
 public:
  virtual ~WriterClock() = default;
  virtual core::Time Now() = 0;
  // Waits on `cv` (with `lock` held) until `ready` answers true, the clock
  // reaches `deadline`, or a stop is requested. Spurious returns are allowed.
  virtual void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, core::Time deadline,
                         std::stop_token stop, const std::function<bool()>& ready) = 0;
};

// The process's clock (core::Now), waiting for real.
WriterClock& RealWriterClock();

// The first-in first-out record queue with room for kQueueSize elements.
class recordQueue {
 public:
  // Adds `bytes` unless the queue is full.
  bool offer(std::string bytes);
  // Adds `bytes`, waiting for room; the number of flush requests queued so far
  // (this one included) when `bytes` is one.
  uint64_t put(std::string bytes);
  // The oldest element, once there is one; none when `deadline` passed or a
  // stop was requested first.
  std::optional<std::string> take(WriterClock& clock, core::Time deadline, std::stop_token stop);
  // Marks one flush request done and wakes its requester.
  void acknowledgeFlush();
  // Waits until the flush request numbered `ticket` is done.
  void awaitFlush(uint64_t ticket);

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<std::string> elements_;
  uint64_t flushesQueued_ = 0;
  uint64_t flushesDone_ = 0;
};

// The sink's state. The process holds one (Default); tests make their own.
class Sink {
 public:
  // What tests replace: the writer's clock, the flush-hook registration, and
  // a gate the writer passes before it takes each element.
  struct Options {
    WriterClock* clock = nullptr;  // none: RealWriterClock
    std::function<void(std::function<void()>)> onFlush;  // none: velmor::OnFlush
    std::function<void()> beforeTake;
  };

  Sink();
  explicit Sink(Options options);
  ~Sink();  // stops the writer task of a test's sink
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void WriteRecord(const TraceRecord& record);
  // Installs `filter` and returns the function that puts back the one before.
  std::function<void()> InstallRecordSinkFilter(RecordFilter filter, RecordFilterAccess access);
  bool TracingIsOn() const;
  // The start-up hook: the process description, then the destination.
  void StartUp();
  // The flush hook: returns once every record queued before it is written out.
  void FlushHook();

  void SetRecordSink(std::shared_ptr<TraceRecordSink> sink) { recordSink_.store(std::move(sink)); }
  Stats& stats() { return stats_; }
  int32_t tracingdOn() const { return tracingdOn_.load(); }
  const std::string& processInfo() const { return processInfo_; }
  // The queue, once a writer was started; for tests that place raw elements.
  recordQueue* traces() const { return traces_.load(std::memory_order_acquire); }

 private:
  struct newLogFileResult;
  struct envelopeBatch;

  bool canUseTracingd() const;
  newLogFileResult newLogFile(core::Time now);
  void tracingdWriter(std::stop_token stop);
  void envelopeWriter(std::stop_token stop);
  std::shared_ptr<EnvSink> initSink();
  void sendBatch(envelopeBatch& batch);
  void startWriter(void (Sink::*writer)(std::stop_token));
  void reportDrops(const char* format);

  Options options_;
  WriterClock& clock_;
  recordQueue queue_;
  std::atomic<recordQueue*> traces_{nullptr};
  std::string processInfo_;  // set by StartUp before traces_ is published
  std::shared_ptr<const perftools::tracing::ProcessInfo> description_;  // likewise; for the sidecar
  std::atomic<int64_t> tracesDrop_{0};
  rate::Sometimes tracesFull_{rate::Sometimes::Rules{.First = 0, .Every = 0, .Interval = std::chrono::seconds(1)}};
  std::atomic<int32_t> tracingdOn_{0};
  Stats stats_;
  core::SharedValue<TraceRecordSink> recordSink_;
  core::SharedValue<const RecordFilter> recordSinkFilter_;
  std::mutex mutex_;  // guards replacing recordSinkFilter_
  std::once_flag initOnce_;
  std::jthread writer_;  // last: stopped before anything it uses goes
};

// The process's sink.
Sink& Default();

// The process sink's operations.
void WriteRecord(const TraceRecord& record);
std::function<void()> InstallRecordSinkFilter(RecordFilter filter, RecordFilterAccess access);
bool TracingIsOn();

// The flush sentinel: a queue element equal to it is a flush request.
inline constexpr std::string_view kRequestFlush{"\x01\x02\x03\x04\x05", 5};
inline constexpr size_t kQueueSize = 100;
inline constexpr core::Duration kRetryInterval = std::chrono::seconds(300);
inline constexpr core::Duration kFlushInterval = std::chrono::seconds(60);

// Declares the sink's flags and registers its start-up hook.
void InitTracesink();

}  // namespace tracesink
