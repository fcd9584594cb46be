// For tests: holds the test until a task waiting on signals (a signal's wait,
// a first-of wait, a queue's receive, a teardown's wait for its holders) has
// registered and is about to block.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/signal.h"

namespace core {

class WaiterBlocked {
 public:
  // Any task's wait counts.
  WaiterBlocked() : WaiterBlocked(false) {}
  // Only the waits of the task that calls OnlyThisTask count, once it did
  // (the other tasks' waits are the test's own gates).
  struct OneTask {};
  explicit WaiterBlocked(OneTask) : WaiterBlocked(true) {}

  void OnlyThisTask() {
    std::lock_guard lock(mu_);
    only_ = std::this_thread::get_id();
  }
  // Ends Await as a wait would: the watched task returned without waiting.
  void Returned() {
    std::lock_guard lock(mu_);
    blocked_ = true;
    cv_.notify_all();
  }
  void Await() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return blocked_; });
  }

 private:
  explicit WaiterBlocked(bool oneTask)
      : oneTask_(oneTask), guard_(SignalWaitsProbe().ScopedReplace([this] {
          std::lock_guard lock(mu_);
          if (oneTask_ && only_ != std::this_thread::get_id()) return;
          blocked_ = true;
          cv_.notify_all();
        })) {}

  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false;
  const bool oneTask_;
  std::optional<std::thread::id> only_;  // under mu_
  Replaceable<void()>::Scoped guard_;
};

}  // namespace core
