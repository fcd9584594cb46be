// A fake clock for tests: time stands still until a wait advances it, and every
// wait is recorded, so code that sleeps between retries runs at once.
#pragma once

#include <mutex>
#include <vector>

#include "core/context.h"

namespace core {

class FakeClock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1'700'000'000)))
      : now_(start),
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
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<Time::duration>(d);
    if (record) waits_.push_back(d);
  }
  std::vector<Duration> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  Time now_;
  std::vector<Duration> waits_;
  Replaceable<Time()>::Scoped now_guard_;
  Replaceable<Error(const Context&, Duration)>::Scoped wait_guard_;
};

}  // namespace core
