// The file sink and its flush task.
#include "base/log/file_sink.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/log/dispatch.h"
#include "base/log/settings.h"

namespace logging {
namespace {

// Writes each line to the file of its severity and of the lower ones, and flushes the buffers from
// a background task. Emit creates missing files and writes under mu_, then may start the task or
// offer it a severity; the task sleeps until an offer comes or 30 s pass, then calls FlushFrom.
// wake_mu_ guards the offer slot and the started flag, and the two locks are not held together.
constexpr auto kFlushInterval = std::chrono::seconds(30);

}  // namespace

FileSink& TheFileSink() {
  static FileSink* sink = new FileSink();
  return *sink;
}

bool FileSink::Enabled(const Meta&) {
  const Settings& s = CurrentSettings();
  return InitBegun() && !s.disable_log_to_disk && !s.logtostderr;
}

// Caller holds mu_.
core::Error FileSink::CreateMissingFiles(Severity s) {
  // Files are made from INFO upwards, so a file at s means those below it exist too.
  if (files_[static_cast<int>(s)]) return {};
  const core::Time now = LogClock()();
  for (int i = 0; i <= static_cast<int>(s); ++i) {
    if (files_[i]) continue;
    auto file = std::make_unique<SyncBuffer>(SeverityName(static_cast<Severity>(i)));
    // Stored only after RotateFile succeeds; on failure the slot stays null and a later record
    // that needs it tries again.
    if (core::Error err = file->RotateFile(now)) return err;
    files_[i] = std::move(file);
  }
  return {};
}

EmitResult FileSink::Emit(const Meta& meta, std::string_view line) {
  EmitResult r;
  {
    std::lock_guard lock(mu_);
    if (core::Error err = CreateMissingFiles(meta.severity)) {
      r.error = err;
      return r;
    }
    for (int i = static_cast<int>(meta.severity); i >= 0; --i) {
      core::Error err = files_[i]->Write(line);
      // A failing file does not keep the line from the others; the error reported is that of the
      // highest severity that failed.
      if (err && !r.error) r.error = err;
    }
    r.count = line.size();
  }
  if (start_on_write_.load(std::memory_order_relaxed) && start_on_write_.exchange(false)) StartFlushTask();
  // With logbuflevel 0, a WARNING (1) offers a flush while an INFO (0) waits for the timer.
  if (static_cast<int64_t>(meta.severity) > CurrentSettings().logbuflevel) OfferFlush(meta.severity);
  return r;
}

void FileSink::OfferFlush(Severity s) {
  std::lock_guard lock(wake_mu_);
  // An offer made while the slot is full is dropped, so the writer does not wait for the disk; its
  // lines stay buffered until a later flush.
  if (pending_) return;
  pending_ = s;
  wake_.notify_one();
}

core::Error FileSink::FlushFrom(Severity threshold) {
  core::Error first;
  std::vector<int> to_commit;
  {
    std::lock_guard lock(mu_);
    for (int i = kNumSeverities - 1; i >= static_cast<int>(threshold); --i) {
      if (!files_[i]) continue;
      core::Error err = files_[i]->Flush();
      if (err && !first) first = err;
      // The duplicate stays valid if the file is rotated or closed while fsync runs outside mu_;
      // it is closed below.
      const int fd = files_[i]->DupFile();
      if (fd >= 0) to_commit.push_back(fd);
    }
  }
  for (int fd : to_commit) {
    if (::fsync(fd) != 0 && !first) first = core::New(std::strerror(errno));
    ::close(fd);
  }
  return first;
}

void FileSink::CloseAllForTest() {
  std::lock_guard lock(mu_);
  for (auto& f : files_) f.reset();
}

void FileSink::StartFlushTask() {
  std::lock_guard lock(wake_mu_);
  if (task_started_) return;
  task_started_ = true;
  flush_task_ = std::jthread([this](std::stop_token stop) { FlushTask(stop); });
}

void FileSink::StartFlushTaskOnFirstWrite() { start_on_write_.store(true); }

bool FileSink::FlushTaskStarted() {
  std::lock_guard lock(wake_mu_);
  return task_started_;
}

void FileSink::FlushTask(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::optional<Severity> wanted;
    {
      std::unique_lock lock(wake_mu_);
      // Wakes for an offer, the interval or a stop request; when no offer is pending, the flush
      // below covers every file.
      wake_.wait_for(lock, stop, kFlushInterval, [this] { return pending_.has_value(); });
      wanted = pending_;
      pending_.reset();
    }
    (void)FlushFrom(wanted.value_or(Severity::kInfo));
  }
}

}  // namespace logging
