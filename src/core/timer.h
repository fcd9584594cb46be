// One-shot timers and tickers on the injectable clock. One process-wide timer
// task with a time-ordered queue serves all of them, so per-call and
// per-connection timers never cost a thread each. Functions run on that task,
// one at a time, with no timer lock held: they must be short and never block
// (take a lock, push an event, close a signal, queue a frame).
//
// With core::FakeClock installed the task fires nothing by itself: advancing
// the fake clock runs every timer that comes due, in due order, before the
// advance returns.
#pragma once

#include <functional>
#include <memory>

#include "core/clock.h"

namespace core {

namespace internal {
struct TimerEntry;
}

// Runs a function once after a duration. Destroying the timer stops it; it
// does not wait for a run already in progress.
class Timer {
 public:
  Timer(Duration after, std::function<void()> fn);
  ~Timer();
  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Prevents the pending run; true when the timer was pending (false when it
  // already ran, is running or was stopped).
  bool Stop();
  // Schedules the run `after` from now, whether or not the timer ran before;
  // true when it was pending.
  bool Reset(Duration after);

 private:
  std::shared_ptr<internal::TimerEntry> entry_;
};

// Runs a function every `period` until stopped; a period of zero or less
// never runs it. Ticks missed while the task was late are dropped, not run in
// a burst. Destroying the ticker stops it.
class Ticker {
 public:
  Ticker(Duration period, std::function<void()> fn);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void Stop();

 private:
  std::shared_ptr<internal::TimerEntry> entry_;
};

// True while the current thread runs a timer's function: the timer task, or
// a thread advancing a fake clock. Whatever could wait there (for a bounded
// wait, which needs this task) hands its work to a task of its own.
bool OnTimerTask();

namespace internal {

// While at least one of these lives, the timer task fires nothing and the
// holder drives time itself (core::FakeClock).
class ManualTimerClock {
 public:
  ManualTimerClock();
  ~ManualTimerClock();
  ManualTimerClock(const ManualTimerClock&) = delete;
  ManualTimerClock& operator=(const ManualTimerClock&) = delete;

  // Runs every timer due at or before `target`, earliest first (in the order
  // they were set when due together), calling `set_now` with each one's due
  // time before it runs, then with `target`. A ticker comes due once for
  // every period up to `target`.
  // Static: the fake clock's operations run it from the state they share,
  // without the holder at hand.
  static void RunUntil(Time target, const std::function<void(Time)>& set_now);
};

}  // namespace internal

}  // namespace core
