// A fake clock for tests: time stands still until a wait advances it, and every
// wait is recorded, so code that sleeps between retries runs at once. Timers
// follow it: an advance runs every timer that comes due, in due order, each
// seeing its own due time as the current time, before it returns.
#pragma once

#include <mutex>
#include <vector>

#include "core/context.h"
#include "core/timer.h"

namespace core {

class FakeClock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1'700'000'000)))
      : now_(start),
        manual_timers_(),
        now_guard_(NowOp().ScopedReplace([this] { return Get(); })),
        wait_guard_(WaitOp().ScopedReplace([this](const Context& ctx, Duration d) {
          if (Error err = ctx.Err()) return err;
          Advance(d, /*record=*/true);
          return ctx.Err();
        })) {}

  Time Get() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(Duration d, bool record = false) {
    // Advances are serialised, so two of them add up; a timer function of a
    // test that advances the clock again re-enters.
    std::lock_guard advancing(advance_mu_);
    Time target;
    {
      std::lock_guard lock(mu_);
      target = now_ + std::chrono::duration_cast<Time::duration>(d);
      if (record) waits_.push_back(d);
    }
    manual_timers_.RunUntil(target, [this](Time t) {
      std::lock_guard lock(mu_);
      if (t > now_) now_ = t;
    });
    if (d < Duration::zero()) {
      std::lock_guard lock(mu_);
      now_ = target;
    }
  }
  std::vector<Duration> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::recursive_mutex advance_mu_;
  Time now_;
  std::vector<Duration> waits_;
  // Before the clock slots: the timer task stops firing before time is fake,
  // and resumes only after the real clock is back.
  internal::ManualTimerClock manual_timers_;
  Replaceable<Time()>::Scoped now_guard_;
  Replaceable<Error(const Context&, Duration)>::Scoped wait_guard_;
};

}  // namespace core
