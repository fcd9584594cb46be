// The trace sink: the record queue, the start-up hook, the tracingd writer task
// and the flush handshake.
#include "perftools/tracing/tracesink/tracesink.h"

#include <cerrno>
#include <utility>

#include "base/envaddr/envaddr.h"
#include "base/envbool/envbool.h"
#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/log/log_init.h"
#include "base/velmor/init.h"
#include "core/component.h"
#include "core/env.h"
#include "core/syserror.h"
#include "perftools/tracing/globalpid/globalpid.h"
#include "perftools/tracing/internal/envelope_log_entry_schema.h"
#include "perftools/tracing/processinfo/processinfo.h"
#include "perftools/tracing/proto/process_info.pb.h"
#include "perftools/tracing/proto/tracerecord.pb.h"
#include "perftools/tracing/proto/tracing_schemas.h"
#include "perftools/tracing/tracesink/logfile.h"
#include "util/recordio/recordio.h"

namespace tracesink {
namespace {

// Carries trace records from the threads that produce them to a log file owned by one writer task.
// StartUp encodes the process description, picks a destination and publishes the queue; until then
// WriteRecord finds no queue and drops the record. Afterwards WriteRecord encodes on the caller's
// thread and offers the bytes without waiting, while tracingdWriter takes them in order and also
// runs the retry and flush timers. A flush request travels through the same queue as a sentinel
// element, so its acknowledgement proves that the writer has dealt with everything queued ahead of
// it.
struct Flags {
  std::string* traceLogConfigFile = nullptr;
  bool* enableEnvelopeTraceLogging = nullptr;
};
Flags& flags() {
  static auto* f = new Flags;
  return *f;
}

// A handle that is set but empty counts as no cluster task; its form is not checked here.
bool inClusterTask() { return !core::Getenv("PELLAR_TASK_HANDLE").empty(); }

class realWriterClock final : public WriterClock {
 public:
  core::Time Now() override { return core::Now(); }
  void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, core::Time deadline,
                 std::stop_token stop, const std::function<bool()>& ready) override {
    const core::Duration left = deadline - core::Now();
    // A deadline already reached returns without waiting; take looks at the queue again
    // afterwards, so an early return does no harm.
    if (left <= core::Duration::zero()) return;
    cv.wait_for(lock, stop, left, ready);
  }
};

}  // namespace

WriterClock& RealWriterClock() {
  static auto* clock = new realWriterClock;
  return *clock;
}

bool recordQueue::offer(std::string bytes) {
  {
    std::lock_guard lock(mu_);
    if (elements_.size() >= kQueueSize) return false;
    // Sentinels offered as raw elements are numbered too, because the writer acknowledges each one
    // it takes. Left uncounted, such an element would raise flushesDone_ and release a later
    // ticket too early.
    if (bytes == kRequestFlush) ++flushesQueued_;
    elements_.push_back(std::move(bytes));
  }
  changed_.notify_all();
  return true;
}

uint64_t recordQueue::put(std::string bytes) {
  uint64_t ticket = 0;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return elements_.size() < kQueueSize; });
    // The ticket is drawn under the same lock as the push, so ticket order is queue order. An
    // ordinary element returns 0.
    if (bytes == kRequestFlush) ticket = ++flushesQueued_;
    elements_.push_back(std::move(bytes));
  }
  changed_.notify_all();
  return ticket;
}

std::optional<std::string> recordQueue::take(WriterClock& clock, core::Time deadline, std::stop_token stop) {
  std::string element;
  {
    std::unique_lock lock(mu_);
    if (elements_.empty()) clock.WaitUntil(changed_, lock, deadline, stop, [&] { return !elements_.empty(); });
    // A stop wins over waiting elements: whatever is still queued at that moment is left there and
    // never written.
    if (elements_.empty() || stop.stop_requested()) return std::nullopt;
    element = std::move(elements_.front());
    elements_.pop_front();
  }
  // One condition serves producers waiting for room, the writer waiting for an element and
  // flushers waiting for their ticket, so each change wakes all of them and each checks its own
  // predicate.
  changed_.notify_all();
  return element;
}

void recordQueue::acknowledgeFlush() {
  {
    std::lock_guard lock(mu_);
    ++flushesDone_;
  }
  changed_.notify_all();
}

void recordQueue::awaitFlush(uint64_t ticket) {
  std::unique_lock lock(mu_);
  // Later requests may be done before this thread wakes, hence at least rather than equal: ticket
  // 3 is also satisfied when the count already stands at 5. There is no timeout, so a writer must
  // be running.
  changed_.wait(lock, [&] { return flushesDone_ >= ticket; });
}

// What newLogFile hands back: an open file, or the time to try again.
struct Sink::newLogFileResult {
  std::unique_ptr<logFile> file;
  // Set exactly when file is null; the writer relies on this to tell whether a retry is due.
  std::optional<core::Time> retryAt;
};

Sink::Sink() : Sink(Options{}) {}

Sink::Sink(Options options)
    : options_(std::move(options)), clock_(options_.clock != nullptr ? *options_.clock : RealWriterClock()) {
  if (!options_.onFlush) options_.onFlush = [](std::function<void()> hook) { velmor::OnFlush(std::move(hook)); };
}

Sink::~Sink() {
  // The stop request ends the writer's wait in take, so the join need not sit out the current
  // deadline.
  writer_.request_stop();
  if (writer_.joinable()) writer_.join();
}

void Sink::WriteRecord(const TraceRecord& record) {
  // The local shared pointer keeps the destination alive through Write even if SetRecordSink
  // replaces it meanwhile.
  if (std::shared_ptr<TraceRecordSink> sink = recordSink_.load()) {
    const std::shared_ptr<const RecordFilter> filter = recordSinkFilter_.load();
    // Two checks: the pointer is null when no filter is installed, and an installed std::function
    // may itself be empty, which would throw when called.
    if (filter && *filter && (*filter)(record)) return;
    sink->Write(record);
    return;
  }
  // Encoded on the caller's thread, before the queue is tested: an encoding
  // failure is reported even while tracing is off.
  core::Result<std::string> bytes = buildRecord(TraceRecord::kMessageSetExtensionFieldNumber, record);
  if (!bytes.ok()) {
    logging::Errorf("writeRecord: %v", bytes.error());
    return;
  }
  recordQueue* traces = this->traces();
  if (traces == nullptr) return;
  // Registration waits for the first record that finds a queue, so a process with tracing off
  // registers no flush hook.
  std::call_once(initOnce_, [this] { options_.onFlush([this] { FlushHook(); }); });
  if (!traces->offer(std::move(*bytes))) {
    tracesDrop_.fetch_add(1);
    reportDrops("Traces queue is full; dropped %d trace records");
  }
}

void Sink::reportDrops(const char* format) {
  // The count is reset only when a message is really logged, so drops during the quiet second
  // carry over to the next report. Both causes share the counter, and the text names only the
  // cause of the drop that triggered it.
  tracesFull_.Do([&] { logging::Warningf(format, tracesDrop_.exchange(0)); });
}

std::function<void()> Sink::InstallRecordSinkFilter(RecordFilter filter, RecordFilterAccess) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<const RecordFilter> previous =
      recordSinkFilter_.exchange(std::make_shared<const RecordFilter>(std::move(filter)));
  // Run these functions in reverse order of installation. After installing A and then B, undoing A
  // first removes B as well, and undoing B then brings A back. The function holds this and must
  // not outlive the sink.
  return [this, previous = std::move(previous)] {
    std::lock_guard lock(mutex_);
    recordSinkFilter_.store(previous);
  };
}

bool Sink::TracingIsOn() const { return tracingdOn_.load() == 1 || traces() != nullptr; }

bool Sink::canUseTracingd() const {
  // The variable is parsed on every call, whatever the task handle says: a
  // malformed value ends the process.
  const bool diskless = envbool::envBool("VELMOR_DISKLESS_MODE", false);
  return !(diskless && inClusterTask());
}

void Sink::startWriter(void (Sink::*writer)(std::stop_token)) {
  // The release store pairs with the acquire load in traces(), so a thread that sees the queue
  // also sees what StartUp stored before. Records may queue up before the writer runs.
  traces_.store(&queue_, std::memory_order_release);
  writer_ = std::jthread([this, writer](std::stop_token stop) { (this->*writer)(stop); });
}

void Sink::StartUp() {
  const processinfo::Description description = processinfo::New();
  for (const std::string& warning : description.warnings) logging::Warning(warning);
  core::Result<std::string> encoded = buildRecord(perftools::tracing::ProcessInfo::kMessageSetExtensionFieldNumber,
                                                  description.info);
  if (!encoded.ok()) {
    logging::Errorf("Failed to marshal ProcessInfo to MessageSet; disabling tracing: %v", encoded.error());
    return;
  }
  processInfo_ = std::move(*encoded);
  // The sidecar is preferred over tracingd, and is asked about only when the flag allows it.
  if (*flags().enableEnvelopeTraceLogging && EnvEnabled()()) {
    logging::V(1).Info("Starting envelope dravel tracing");
    description_ = std::make_shared<const perftools::tracing::ProcessInfo>(description.info);
    startWriter(&Sink::envelopeWriter);
    return;
  }
  if (canUseTracingd()) {
    logging::V(1).Info("Starting tracingd dravel tracing");
    startWriter(&Sink::tracingdWriter);
    return;
  }
  logging::Warning("No tracingd or envelope; disabling tracing");
}

void Sink::FlushHook() {
  recordQueue* traces = this->traces();
  if (traces == nullptr) return;
  logging::V(1).Info("Flushing traces on demand");
  // The request lines up behind the records already queued, waiting for room if need be, then
  // blocks until acknowledged. Calling this on the writer task would make it wait for itself.
  traces->awaitFlush(traces->put(std::string(kRequestFlush)));
  logging::V(1).Info("Successfully flushed.");
}

Sink::newLogFileResult Sink::newLogFile(core::Time now) {
  // Starts out as a failure to be retried, so the early returns below need only set the state and
  // log.
  newLogFileResult result{nullptr, now + kRetryInterval};
  core::Result<openedLog> opened = openLog(*flags().traceLogConfigFile);
  if (!opened.ok()) {
    tracingdOn_.store(0);
    const core::SysError* sys = core::As<core::SysError>(opened.error());
    const bool missingConfig = sys != nullptr && sys->errnum() == ENOENT;
    // A missing config outside a cluster task is ordinary and stays a verbose message; other
    // failures warn.
    if (inClusterTask() || !missingConfig) {
      logging::Warningf("Failed loading config; disabling tracing: %v", opened.error());
    } else {
      logging::V(1).Infof("Failed loading config; disabling tracing: %v", opened.error());
    }
    return result;
  }
  logging::V(1).Infof("Writing trace records to %v", opened->name);
  auto file = std::make_unique<logFile>(std::move(*opened));
  // The description must be the first entry of each file, ahead of the records.
  if (core::Error err = writeProcessInfo(file->writer(), processInfo_)) {
    static_cast<void>(file->close());
    tracingdOn_.store(0);
    logging::Errorf("Failed writing process info; disabling tracing: %v", err);
    return result;
  }
  tracingdOn_.store(1);
  result.file = std::move(file);
  result.retryAt.reset();
  return result;
}

void Sink::tracingdWriter(std::stop_token stop) {
  newLogFileResult current = newLogFile(clock_.Now());
  core::Time nextTick = clock_.Now() + kFlushInterval;
  while (!stop.stop_requested()) {
    if (options_.beforeTake) options_.beforeTake();
    // Wakes for whichever timer is due first. If the first open fails at 0 s, the flush ticks wake
    // the writer every 60 s until the retry at 300 s.
    const core::Time deadline = current.retryAt ? std::min(nextTick, *current.retryAt) : nextTick;
    if (std::optional<std::string> element = queue_.take(clock_, deadline, stop)) {
      if (*element == kRequestFlush) {
        if (current.file) static_cast<void>(current.file->flush());
        // Acknowledged even without a file; otherwise FlushHook would block for as long as none
        // can be opened.
        queue_.acknowledgeFlush();
      } else if (!current.file) {
        tracesDrop_.fetch_add(1);
        reportDrops("No trace log file; dropped %d trace records");
      } else {
        stats_.TracingdRecordCount.fetch_add(1);
        const core::Error err = current.file->writeRecord(*element);
        // The size is tested after the write, so the record that crosses the limit stays in the
        // old file. A record whose write failed is not repeated in the new one, though it was
        // counted above.
        if (err || current.file->shouldRolloverNewFile()) {
          if (err) logging::Errorf("recordio.Write: %v", err);
          static_cast<void>(current.file->close());
          current = newLogFile(clock_.Now());
        }
      }
    }
    // The timers are checked after each element as well as after a timeout, so a busy queue cannot
    // hold them off.
    const core::Time now = clock_.Now();
    if (!current.file && current.retryAt && now >= *current.retryAt) current = newLogFile(now);
    if (now >= nextTick) {
      // Counted from now rather than from the missed tick, so a long delay brings one flush and
      // not a burst.
      nextTick = now + kFlushInterval;
      if (current.file) static_cast<void>(current.file->flush());
    }
  }
}

Sink& Default() {
  static auto* sink = new Sink;
  return *sink;
}

void WriteRecord(const TraceRecord& record) { Default().WriteRecord(record); }

std::function<void()> InstallRecordSinkFilter(RecordFilter filter, RecordFilterAccess access) {
  return Default().InstallRecordSinkFilter(std::move(filter), access);
}

bool TracingIsOn() { return Default().TracingIsOn(); }

void InitTracesink() {
  PRENDIX_COMPONENT_INIT("perftools/tracing/tracesink") {
    flag::InitFlag();
    logging::InitLog();
    velmor::InitVelmor();
    envaddr::InitEnvaddr();
    recordio::InitRecordio();
    globalpid::InitGlobalpid();
    processinfo::InitProcessinfo();
    perftools::tracing::InitTracingSchemas();
    perftools::tracing::InitEnvelopeLogEntrySchema();
    Flags& f = flags();
    f.traceLogConfigFile = &flag::String("trace_log_config_file", "/export/hda3/trace_data/trace_config.proto",
                                         "the file holding a serialized TraceConfig");
    f.enableEnvelopeTraceLogging =
        &flag::Bool("enable_envelope_trace_logging", true,
                    "If true, trace logs are sent to the local sidecar for transport to a remote logging service.");
    // StartUp dereferences the flag pointers, so they are set before it is registered.
    velmor::RegisterInit([] { Default().StartUp(); });
  };
}

}  // namespace tracesink
