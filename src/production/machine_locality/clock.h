// The time source of the locality client's tickers, and a manual one for
// tests. The client's watch task computes its next tick from Now and waits
// with WaitUntil on its own condition; the real clock wakes it at the
// deadline, the manual clock when a test advances it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "core/clock.h"

namespace machinelocality {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual core::Time Now() = 0;
  // Waits on `cv` (with `lock` held) until `ready` answers true, the clock
  // reaches `deadline`, or a stop is requested. Spurious returns are allowed.
  virtual void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, core::Time deadline,
                         std::stop_token stop, const std::function<bool()>& ready) = 0;
};

// The system clock.
Clock& RealClock();

// Time stands still until Advance. Advance wakes the waiting tasks and
// returns once each of them is waiting again, so that whatever the new time
// made due has been done.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(core::Time start = core::Time(std::chrono::seconds(1'700'000'000))) : now_(start) {}

  core::Time Now() override;
  void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, core::Time deadline,
                 std::stop_token stop, const std::function<bool()>& ready) override;
  // Moves the time on. Waits (at most a bounded real time) for a task to be
  // waiting first, then for it to wait again after the move.
  void Advance(core::Duration d);

 private:
  std::mutex mu_;
  std::condition_variable state_cv_;
  core::Time now_;
  uint64_t generation_ = 0;  // bumped by each Advance
  uint64_t waiting_at_ = 0;  // the generation a task last started waiting at
  bool has_waiter_ = false;
  std::condition_variable_any* waiter_cv_ = nullptr;
  std::mutex* waiter_mu_ = nullptr;
};

}  // namespace machinelocality
