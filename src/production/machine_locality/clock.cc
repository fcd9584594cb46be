// The real and the manual tick clocks.
#include "production/machine_locality/clock.h"

#include <chrono>

namespace machinelocality {
namespace {

// Provides two time sources for the tickers: one hands its waits to the system clock, the other
// stands still until Advance moves it. In the manual clock, WaitUntil records the caller's
// condition and mutex with the current generation, and Advance uses that record to wake the caller
// and then to see it wait again. The record has one slot, which a later WaitUntil overwrites.
class SystemClock final : public Clock {
 public:
  core::Time Now() override { return std::chrono::system_clock::now(); }
  void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, core::Time deadline,
                 std::stop_token stop, const std::function<bool()>& ready) override {
    cv.wait_until(lock, stop, deadline, ready);
  }
};

// How long Advance waits for the watch task at most (real time).
constexpr auto kAdvanceBound = std::chrono::seconds(20);

}  // namespace

Clock& RealClock() {
  static auto* clock = new SystemClock;
  return *clock;
}

core::Time ManualClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, core::Time deadline,
                            std::stop_token stop, const std::function<bool()>& ready) {
  uint64_t entered;
  {
    std::lock_guard state(mu_);
    if (now_ >= deadline) return;
    entered = generation_;
    waiting_at_ = generation_;
    has_waiter_ = true;
    waiter_cv_ = &cv;
    waiter_mu_ = lock.mutex();
  }
  state_cv_.notify_all();
  cv.wait(lock, stop, [&] {
    if (ready()) return true;
    std::lock_guard state(mu_);
    // Any move of the time ends the wait, even one that stops short of the deadline.
    return generation_ != entered;
  });
}

void ManualClock::Advance(core::Duration d) {
  std::unique_lock state(mu_);
  state_cv_.wait_for(state, kAdvanceBound, [&] { return has_waiter_ && waiting_at_ == generation_; });
  now_ += std::chrono::duration_cast<core::Time::duration>(d);
  const uint64_t target = ++generation_;
  std::condition_variable_any* cv = waiter_cv_;
  std::mutex* mu = waiter_mu_;
  // mu_ must be free before the waiter's mutex is taken: WaitUntil takes them in the opposite
  // order, so holding both here could deadlock.
  state.unlock();
  if (cv != nullptr) {
    // Taking the waiter's lock orders the wake-up after its check.
    std::lock_guard waiter(*mu);
    cv->notify_all();
  }
  state.lock();
  state_cv_.wait_for(state, kAdvanceBound, [&] { return waiting_at_ == target; });
}

}  // namespace machinelocality
