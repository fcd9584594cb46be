// The file text sink: one file per severity, a record written into the file
// of its severity and of every lower one, and the flush task that writes the
// buffers out every 30 seconds and at once after records above logbuflevel.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log/log_file.h"
#include "base/log/sink.h"

namespace logging {

class FileSink : public TextSink {
 public:
  EmitResult Emit(const Meta& meta, std::string_view line) override;
  bool Enabled(const Meta& meta) override;

  // Flushes every file.
  core::Error Flush() { return FlushFrom(Severity::kInfo); }
  // Writes out the buffers of `threshold` and above under the lock, then
  // commits those files to disk outside it.
  core::Error FlushFrom(Severity threshold);

  // Starts the background flush task (once). Destroying the sink stops the
  // task and joins its thread. The process's own sink (TheFileSink) is never
  // destroyed and its task is not joined at exit: the exit may begin on a
  // thread that holds the sink's lock (a FATAL record) or while the task waits
  // on a slow disk, and a join would then hang the exit past the bound of the
  // exit flush; the exit flush writes every buffer out itself.
  void StartFlushTask();
  // Starts the flush task with the first record the sink writes: until then
  // no file exists and the task would have nothing to flush.
  void StartFlushTaskOnFirstWrite();
  // Whether the flush task runs; for tests.
  bool FlushTaskStarted();

  // Flushes and closes every file, so the next record makes new ones; for tests.
  void CloseAllForTest();
  // The writer of a severity, or null; for tests.
  const SyncBuffer* file(Severity s) const { return files_[static_cast<int>(s)].get(); }

 private:
  core::Error CreateMissingFiles(Severity s);
  void OfferFlush(Severity s);
  void FlushTask(std::stop_token stop);

  std::mutex mu_;
  std::array<std::unique_ptr<SyncBuffer>, kNumSeverities> files_;

  // The wake-up channel: room for one pending severity.
  std::mutex wake_mu_;
  std::condition_variable_any wake_;
  std::optional<Severity> pending_;
  bool task_started_ = false;
  std::atomic<bool> start_on_write_{false};
  // Last: destroyed first, so the task is stopped and joined while the
  // members it uses still exist.
  std::jthread flush_task_;
};

FileSink& TheFileSink();

}  // namespace logging
