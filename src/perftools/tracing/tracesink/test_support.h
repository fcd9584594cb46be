// What the sink's tests share: the process brought up once, the records the
// sink's own files log, flags set for one scope, and trace configurations in
// temporary directories.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/sink.h"
#include "base/velmor/init.h"
#include "core/fake_clock.h"
#include "core/fileutil.h"
#include "core/result.h"
#include "perftools/tracing/tracesink/tracesink.h"
#include "perftools/tracing/proto/traceconfig.pb.h"
#include "perftools/tracing/proto/tracerecord.pb.h"
#include "util/recordio/test_frame_reader.h"

namespace tracesink::testing {

// Keeps "S:message" (S the severity letter) of every record written from the
// sink's own source files.
class Logged final : public logging::TextSink {
 public:
  logging::EmitResult Emit(const logging::Meta& meta, std::string_view line) override {
    const std::string_view file = meta.file;
    const bool ours = file.ends_with("tracesink/logfile.cc") || file.ends_with("tracesink/tracesink.cc") ||
                      file.ends_with("tracesink/envelope.cc");
    const size_t at = line.find("] ");
    if (ours && at != std::string_view::npos) {
      std::lock_guard lock(mu_);
      messages_.push_back(std::string(line.substr(0, 1)) + ":" +
                          std::string(line.substr(at + 2, line.size() - at - 3)));
    }
    return {.count = line.size(), .error = {}};
  }
  bool Enabled(const logging::Meta&) override { return true; }

  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(messages_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

inline Logged& Log() {
  static auto* logged = new Logged;
  return *logged;
}

// Runs `init` (the component's init) and velmor::Init once per process.
template <typename F>
void StartProcess(F init) {
  static std::once_flag once;
  std::call_once(once, [&] {
    init();
    logging::RegisterTextSink(Log());
    const char* argv[] = {"tracesink_test", nullptr};
    velmor::Init(1, const_cast<char**>(argv));
  });
}

// Sets a flag for one scope.
class ScopedFlag {
 public:
  ScopedFlag(const char* name, const std::string& value) : name_(name), old_(flag::Lookup(name)->value->String()) {
    EXPECT_FALSE(flag::Set(name, value));
  }
  ~ScopedFlag() { EXPECT_FALSE(flag::Set(name_, old_)); }

 private:
  std::string name_, old_;
};

// A trace record with identifier `id` and a name of `nameBytes` bytes.
inline TraceRecord Record(uint64_t id, size_t nameBytes = 0) {
  TraceRecord record;
  record.set_rpc_id(id);
  record.set_global_id(1);
  record.set_name(std::string(nameBytes, 'n'));
  return record;
}

inline perftools::tracing::TraceConfig Config(const std::string& dir, int files, int mb) {
  perftools::tracing::TraceConfig config;
  config.set_version(1);
  config.set_base_dir(dir);
  config.set_max_file_size_mb(mb);
  config.set_max_active_files(files);
  return config;
}

inline void WriteBytes(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_FALSE(core::WriteAll(fd, bytes)) << path;
  ::close(fd);
}

// A file of `size` bytes (sparse: cheap at any size).
inline void MakeFile(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0) << path;
  ::close(fd);
}

// The file at `path` as a list of records.
inline std::vector<std::string> Records(const std::string& path) {
  core::Result<std::string> bytes = core::ReadFile(path);
  EXPECT_TRUE(bytes.ok()) << path;
  if (!bytes.ok()) return {};
  core::Result<std::vector<std::string>> records = recordio::testing::ReadRecords(*bytes);
  EXPECT_TRUE(records.ok()) << records.error().Message();
  return records.ok() ? *records : std::vector<std::string>();
}

// An open-file-description lock on `path`: it conflicts with the process's own
// record locks. The descriptor holds it until closed.
inline int HoldLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR);
  EXPECT_GE(fd, 0) << path;
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &l), 0) << path;
  return fd;
}

// Whether some lock holder keeps a write lock on `path`.
inline bool Locked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  const bool locked = ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  ::close(fd);
  return locked;
}

// The writer's clock for tests, and the process clock (core::Now) with it:
// time stands still until Advance. Advance first waits until the writer is
// idle (waiting with nothing to take), moves the time, wakes the writer and
// returns once it is idle again, so whatever the new time made due is done.
class ManualClock final : public WriterClock {
 public:
  core::Time Now() override { return fake_.Get(); }

  void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, core::Time deadline,
                 std::stop_token stop, const std::function<bool()>& ready) override {
    uint64_t generation;
    {
      std::lock_guard guard(mu_);
      generation = generation_;
      waiter_cv_ = &cv;
      waiter_mu_ = lock.mutex();
      ready_ = &ready;
      waiting_at_ = generation_;
      has_waiter_ = true;
      ++waits_;
    }
    state_cv_.notify_all();
    if (fake_.Get() < deadline) {
      cv.wait(lock, stop, [&] {
        std::lock_guard guard(mu_);
        return generation_ != generation || ready();
      });
    }
    {
      std::lock_guard guard(mu_);
      has_waiter_ = false;
      ready_ = nullptr;
    }
    state_cv_.notify_all();
  }

  // Moves the time on; the writer must be running (not held at its gate).
  void Advance(core::Duration d) {
    std::unique_lock<std::mutex> queue = awaitIdle();
    if (!queue) return;
    std::condition_variable_any* cv;
    {
      std::lock_guard guard(mu_);
      fake_.Advance(d);
      ++generation_;
      cv = waiter_cv_;
    }
    cv->notify_all();
    queue.unlock();
    static_cast<void>(awaitIdle());
  }

 private:
  // Returns holding the writer's queue lock once the writer waits, since the
  // current generation, with nothing to take; an empty lock after 10 s.
  std::unique_lock<std::mutex> awaitIdle() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::mutex* queue_mu;
      uint64_t seen;
      {
        std::unique_lock lock(mu_);
        if (!state_cv_.wait_until(lock, limit, [&] { return has_waiter_; })) break;
        queue_mu = waiter_mu_;
        seen = waits_;
      }
      std::unique_lock queue(*queue_mu);
      {
        std::lock_guard lock(mu_);
        if (has_waiter_ && waits_ == seen && waiting_at_ == generation_ && !(*ready_)()) return queue;
      }
      queue.unlock();
      std::unique_lock lock(mu_);
      if (!state_cv_.wait_until(lock, limit, [&] { return waits_ != seen; })) break;
    }
    ADD_FAILURE() << "the writer did not become idle";
    return {};
  }

  core::FakeClock fake_;
  std::mutex mu_;
  std::condition_variable state_cv_;
  uint64_t generation_ = 0;
  uint64_t waiting_at_ = 0;
  uint64_t waits_ = 0;
  bool has_waiter_ = false;
  std::condition_variable_any* waiter_cv_ = nullptr;
  std::mutex* waiter_mu_ = nullptr;
  const std::function<bool()>* ready_ = nullptr;
};

// Holds whoever passes it while closed.
class Gate {
 public:
  explicit Gate(bool open) : open_(open) {}
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_;
};

}  // namespace tracesink::testing
