// A fake clock for tests: time stands still until the test moves it. Only the
// test's own waiters move it; any other task's wait blocks until the test's
// time reaches its end, so a background task never runs a test's time away.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/context_done.h"
#include "core/signal.h"
#include "core/timer.h"

namespace core {

namespace internal {

// What the clock's operations share. Held by the clock and by its installed
// operations, so a call that loaded an operation just before the clock was
// destroyed still finds it (and, closed, hands its work to the restored
// operation).
struct FakeClockState {
  struct Waiter {
    Time end;
    bool released = false;  // under mu
  };

  mutable std::mutex mu;
  std::condition_variable cv;  // a waiter blocked or was released
  Time now;
  std::vector<Duration> waits;
  std::vector<std::thread::id> drivers;  // once per scope that names a thread
  std::vector<std::shared_ptr<Waiter>> blocked;
  bool closed = false;
  // Advances are serialised, so two of them add up; a timer function of a
  // test that advances the clock again re-enters.
  std::recursive_mutex advance_mu;

  // The caller holds mu.
  void ReleaseDue() {
    auto due = std::partition(blocked.begin(), blocked.end(), [&](const auto& w) { return w->end > now; });
    if (due == blocked.end()) return;
    for (auto it = due; it != blocked.end(); ++it) (*it)->released = true;
    blocked.erase(due, blocked.end());
    cv.notify_all();
  }
  // The caller holds mu.
  void Release(Waiter& w) {
    if (w.released) return;
    w.released = true;
    std::erase_if(blocked, [&](const auto& b) { return b.get() == &w; });
    cv.notify_all();
  }
  bool Drives() const {
    std::lock_guard lock(mu);
    return std::find(drivers.begin(), drivers.end(), std::this_thread::get_id()) != drivers.end();
  }
};

}  // namespace internal

// Installs itself as the process's clock (core::Now, Context::Wait) and
// drives the timers for its life. A wait is one of two kinds:
//  - a driver's: the thread that made the clock, or one named by a
//    FakeClock::Driver. Its wait advances the clock by the time waited, so
//    code that sleeps between retries runs at once.
//  - any other thread's: it blocks until an advance reaches its end (the
//    earlier of the time waited and its context's deadline) or its context
//    is cancelled. The clock's end releases it too.
// Every wait is recorded. An advance runs every timer that comes due, in due
// order, each seeing its own due time as the current time, and releases the
// waiters whose end it reaches, before it returns.
class FakeClock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1'700'000'000)))
      : state_(MakeState(start)), manual_timers_() {
    // After the timers' switch: the timer task stops firing before time is
    // fake, and resumes only after the clock's operations are gone.
    now_guard_.emplace(NowOp(), [s = state_] {
      {
        std::lock_guard lock(s->mu);
        if (!s->closed) return s->now;
      }
      return NowOp()();
    });
    wait_guard_.emplace(WaitOp(), [s = state_](const Context& ctx, Duration d) { return WaitOn(s, ctx, d); });
  }
  ~FakeClock() {
    wait_guard_.reset();
    now_guard_.reset();
    std::lock_guard advancing(state_->advance_mu);
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    for (const auto& w : state_->blocked) w->released = true;
    state_->blocked.clear();
    state_->cv.notify_all();
  }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  // Names the calling thread a driver of `clock` for the scope: its waits
  // advance the clock. For a test's own helper thread that stands in for the
  // test; a background task of the code under test stays unnamed, and the
  // test moves time past its waits itself.
  class Driver {
   public:
    explicit Driver(FakeClock& clock) : Driver(clock.state_) {}
    explicit Driver(std::shared_ptr<internal::FakeClockState> state)
        : state_(std::move(state)), id_(std::this_thread::get_id()) {
      std::lock_guard lock(state_->mu);
      state_->drivers.push_back(id_);
    }
    ~Driver() {
      std::lock_guard lock(state_->mu);
      state_->drivers.erase(std::find(state_->drivers.begin(), state_->drivers.end(), id_));
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

   private:
    std::shared_ptr<internal::FakeClockState> state_;
    const std::thread::id id_;
  };

  // `fn` made to run as a driver of this clock on whatever thread runs it:
  // how a test names the tasks that the code under test starts (through its
  // task-starting operation). It holds the clock's shared state only, so it
  // may run after the clock ended (its waits then go to the restored clock).
  std::function<void()> Driving(std::function<void()> fn) const {
    return [s = state_, fn = std::move(fn)] {
      Driver driver(s);
      fn();
    };
  }

  Time Get() const {
    std::lock_guard lock(state_->mu);
    return state_->now;
  }
  // Moves time by `d` (back for a negative `d`, which runs no timer and
  // releases no waiter).
  void Advance(Duration d, bool record = false) { (void)AdvanceOn(*state_, d, record); }
  std::vector<Duration> waits() const {
    std::lock_guard lock(state_->mu);
    return state_->waits;
  }
  // Holds the test until at least `n` waits of threads that do not drive the
  // clock are blocked on it, or `unless` is closed (the task under test
  // finished without blocking): true for the first. A test moves time past a
  // background task's wait only once that wait has begun. An advance
  // releases the waits it reaches before it returns, so a count awaited after
  // it is of waits begun since.
  bool AwaitBlocked(size_t n, const Signal& unless = Signal()) const {
    return AwaitBlockedWithin(Duration::max(), n, unless);
  }
  // The same, counting only the waits that an advance by `within` would
  // release: a process-wide task's longer wait (a periodic purge's) is not
  // taken for the one the test means.
  bool AwaitBlockedWithin(Duration within, size_t n = 1, const Signal& unless = Signal()) const {
    std::shared_ptr<State> s = state_;
    std::function<bool()> unwatch = unless.OnClose([s] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
    bool reached;
    {
      std::unique_lock lock(s->mu);
      auto counted = [&] {
        return static_cast<size_t>(
            std::count_if(s->blocked.begin(), s->blocked.end(), [&](const auto& w) { return w->end - s->now <= within; }));
      };
      s->cv.wait(lock, [&] { return counted() >= n || unless.Closed(); });
      reached = counted() >= n;
    }
    unwatch();
    return reached;
  }
  // The number of such waits blocked now.
  size_t Blocked() const {
    std::lock_guard lock(state_->mu);
    return state_->blocked.size();
  }

 private:
  using State = internal::FakeClockState;

  static std::shared_ptr<State> MakeState(Time start) {
    auto s = std::make_shared<State>();
    s->now = start;
    s->drivers.push_back(std::this_thread::get_id());
    return s;
  }

  // False when the clock has ended: nothing moves.
  static bool AdvanceOn(State& s, Duration d, bool record) {
    std::lock_guard advancing(s.advance_mu);
    Time target;
    {
      std::lock_guard lock(s.mu);
      if (s.closed) return false;
      target = s.now + std::chrono::duration_cast<Time::duration>(d);
      if (record) s.waits.push_back(d);
      if (d < Duration::zero()) {
        s.now = target;
        return true;
      }
    }
    internal::ManualTimerClock::RunUntil(target, [&s](Time t) {
      std::lock_guard lock(s.mu);
      if (t > s.now) s.now = t;
      s.ReleaseDue();
    });
    return true;
  }

  // A call that loaded the clock's operation just before the clock ended
  // finds it closed: the restored operation waits instead.
  static Error WaitOn(const std::shared_ptr<State>& s, const Context& ctx, Duration d) {
    if (Error err = ctx.Err()) return err;
    if (s->Drives()) {
      if (!AdvanceOn(*s, d, /*record=*/true)) return WaitOp()(ctx, d);
      return ctx.Err();
    }
    // Read before the clock's lock: a context's state reads the clock.
    const std::optional<Time> deadline = ctx.Deadline();
    auto w = std::make_shared<State::Waiter>();
    {
      std::lock_guard lock(s->mu);
      if (s->closed) {
        w.reset();
      } else {
        s->waits.push_back(d);
        const Time now = s->now;
        w->end = d >= Time::max() - now ? Time::max() : now + std::chrono::duration_cast<Time::duration>(d);
        if (deadline) w->end = std::min(w->end, *deadline);
      }
    }
    if (!w) return WaitOp()(ctx, d);
    BlockUntilReleased(s, ctx, w);
    return ctx.Err();
  }

  // The cancellation's hook is in place before the wait counts as blocked,
  // so a test that cancels a wait it saw blocked releases it at once.
  static void BlockUntilReleased(const std::shared_ptr<State>& s, const Context& ctx,
                                 const std::shared_ptr<State::Waiter>& w) {
    // Runs at once when the context already ended; on its canceller otherwise.
    std::function<bool()> unwatch = AfterDone(ctx, [s, w] {
      std::lock_guard lock(s->mu);
      s->Release(*w);
    });
    {
      std::unique_lock lock(s->mu);
      // An advance or the clock's end may have come since the end was set.
      if (s->closed || w->end <= s->now) w->released = true;
      if (!w->released) {
        s->blocked.push_back(w);
        s->cv.notify_all();
        s->cv.wait(lock, [&] { return w->released; });
      }
    }
    unwatch();
  }

  std::shared_ptr<State> state_;
  internal::ManualTimerClock manual_timers_;
  std::optional<Replaceable<Time()>::Scoped> now_guard_;
  std::optional<Replaceable<Error(const Context&, Duration)>::Scoped> wait_guard_;
};

}  // namespace core
