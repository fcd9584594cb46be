// For tests: holds the test until a task waiting on signals (a signal's wait,
// a first-of wait, a queue's receive) has registered and is about to block.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/signal.h"

namespace core {

class WaiterBlocked {
 public:
  WaiterBlocked()
      : guard_(SignalWaitsProbe().ScopedReplace([this] {
          std::lock_guard lock(mu_);
          blocked_ = true;
          cv_.notify_all();
        })) {}
  void Await() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return blocked_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false;
  Replaceable<void()>::Scoped guard_;
};

}  // namespace core
