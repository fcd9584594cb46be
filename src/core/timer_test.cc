// Timers and tickers: driven by the fake clock, and on the real timer task.
#include "core/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/fake_clock.h"
#include "core/replaceable.h"
#include "core/signal.h"

namespace core {
namespace {

using std::chrono::seconds;

// Seconds since the fake clock's start, as seen by a running timer.
int SecondsSince(Time start) { return static_cast<int>(std::chrono::duration_cast<seconds>(Now() - start).count()); }

TEST(TimerTest, OneShotTable) {
  enum class Op { kAdvance, kStop, kReset };
  struct Step {
    Op op;
    int secs;             // advance or reset by
    bool want_result;     // of Stop and Reset
    int want_runs_after;  // runs so far once the step is done
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> want_run_times;
  };
  const Case cases[] = {
      {"runs once when the clock passes 5 s, not before",
       {{Op::kAdvance, 4, false, 0}, {Op::kAdvance, 1, false, 1}, {Op::kAdvance, 100, false, 1}},
       {5}},
      {"stop before it fires prevents the run",
       {{Op::kAdvance, 4, false, 0}, {Op::kStop, 0, true, 0}, {Op::kStop, 0, false, 0}, {Op::kAdvance, 10, false, 0}},
       {}},
      {"stop after it ran reports false", {{Op::kAdvance, 5, false, 1}, {Op::kStop, 0, false, 1}}, {5}},
      {"reset while pending moves its time",
       {{Op::kAdvance, 2, false, 0}, {Op::kReset, 10, true, 0}, {Op::kAdvance, 9, false, 0},
        {Op::kAdvance, 1, false, 1}},
       {12}},
      {"reset after it ran runs it again later",
       {{Op::kAdvance, 5, false, 1}, {Op::kReset, 3, false, 1}, {Op::kAdvance, 2, false, 1},
        {Op::kAdvance, 1, false, 2}},
       {5, 8}},
      {"reset of a stopped timer arms it again",
       {{Op::kStop, 0, true, 0}, {Op::kReset, 1, false, 0}, {Op::kAdvance, 1, false, 1}},
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const Time start = Now();
    std::vector<int> run_times;
    Timer timer(seconds(5), [&] { run_times.push_back(SecondsSince(start)); });
    for (const Step& s : c.steps) {
      switch (s.op) {
        case Op::kAdvance:
          clock.Advance(seconds(s.secs));
          break;
        case Op::kStop:
          EXPECT_EQ(timer.Stop(), s.want_result);
          break;
        case Op::kReset:
          EXPECT_EQ(timer.Reset(seconds(s.secs)), s.want_result);
          break;
      }
      EXPECT_EQ(run_times.size(), static_cast<size_t>(s.want_runs_after));
    }
    EXPECT_EQ(run_times, c.want_run_times);
  }
}

TEST(TimerTest, DueTogetherRunInTheOrderTheyWereSet) {
  FakeClock clock;
  std::string order;
  Timer a(seconds(5), [&] { order += "a"; });
  Timer b(seconds(5), [&] { order += "b"; });
  Timer c(seconds(5), [&] { order += "c"; });
  Timer d(seconds(3), [&] { order += "d"; });
  EXPECT_TRUE(a.Reset(seconds(5)));  // set again: now after b and c
  clock.Advance(seconds(10));
  EXPECT_EQ(order, "dbca");
}

// Functions run outside the timer lock: one that stops, resets or re-arms
// timers (its own included) neither deadlocks nor loses an update.
TEST(TimerTest, FunctionsMayStopAndResetTimers) {
  FakeClock clock;
  const Time start = Now();
  std::vector<std::string> log;
  std::optional<Timer> victim, moved, self;
  victim.emplace(seconds(10), [&] { log.push_back("victim"); });
  moved.emplace(seconds(10), [&] { log.push_back("moved@" + std::to_string(SecondsSince(start))); });
  bool stopped = false, reset = false;
  int self_runs = 0;
  self.emplace(seconds(5), [&] {
    log.push_back("self@" + std::to_string(SecondsSince(start)));
    if (++self_runs == 1) {
      stopped = victim->Stop();
      reset = moved->Reset(seconds(1));
    }
    if (self_runs < 3) self->Reset(seconds(5));
  });
  clock.Advance(seconds(60));
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(reset);
  EXPECT_EQ(log, (std::vector<std::string>{"self@5", "moved@6", "self@10", "self@15"}));
}

TEST(TimerTest, DestroyingATimerStopsIt) {
  FakeClock clock;
  int runs = 0;
  { Timer gone(seconds(1), [&] { runs += 100; }); }
  Timer moved_from(seconds(1), [&] { ++runs; });
  std::optional<Timer> kept(std::move(moved_from));
  EXPECT_FALSE(moved_from.Stop());  // NOLINT(bugprone-use-after-move): a moved-from timer is inert
  clock.Advance(seconds(1));
  EXPECT_EQ(runs, 1);  // the moved timer ran, the destroyed one did not
  kept->Reset(seconds(1));
  kept.reset();
  clock.Advance(seconds(5));
  EXPECT_EQ(runs, 1);
}

TEST(TickerTest, TicksEveryPeriodUntilStopped) {
  FakeClock clock;
  const Time start = Now();
  std::vector<int> ticks;
  Ticker ticker(seconds(60), [&] { ticks.push_back(SecondsSince(start)); });
  Ticker never(seconds(0), [&] { ticks.push_back(-1); });
  clock.Advance(seconds(180));
  EXPECT_EQ(ticks, (std::vector<int>{60, 120, 180}));
  ticker.Stop();
  clock.Advance(seconds(600));
  EXPECT_EQ(ticks.size(), 3u);
}

// A ticker stopped by its own function does not run again.
TEST(TickerTest, StopFromItsOwnRun) {
  FakeClock clock;
  int ticks = 0;
  std::optional<Ticker> ticker;
  ticker.emplace(seconds(1), [&] {
    if (++ticks == 2) ticker->Stop();
  });
  clock.Advance(seconds(10));
  EXPECT_EQ(ticks, 2);
}

// Without a fake clock the process-wide task fires them, on its own thread.
TEST(TimerTest, RealTaskFiresTimersAndTickersConcurrent) {
  // Neither Stop nor the destructors wait for a run already in progress, so
  // the functions own what they touch rather than borrowing this frame.
  Signal fired;
  auto ran_on = std::make_shared<std::thread::id>();
  Timer timer(std::chrono::nanoseconds(1), [fired, ran_on]() mutable {
    *ran_on = std::this_thread::get_id();
    fired.Close();
  });
  Signal third_tick;
  auto ticks = std::make_shared<std::atomic<int>>(0);
  Ticker ticker(std::chrono::milliseconds(1), [third_tick, ticks]() mutable {
    if (++*ticks == 3) third_tick.Close();
  });
  // Safety bounds only: a correct task closes both long before.
  ASSERT_TRUE(fired.WaitFor(std::chrono::minutes(1)));
  ASSERT_TRUE(third_tick.WaitFor(std::chrono::minutes(1)));
  ticker.Stop();
  EXPECT_NE(*ran_on, std::this_thread::get_id());
}

// What the real task's runs record in the late-ticker test, and the gate
// that holds the task. The waits here are on the standard library, bounded
// by the steady clock: a timer-bounded wait (Signal::WaitFor) needs the very
// task the gate holds or a faulty ticker keeps busy.
struct HeldTaskLog {
  // Runs kept in order: as many as the test checks, so a ticker that runs
  // again and again cannot flood the failure message.
  static constexpr size_t kKept = 5;

  std::mutex mu;
  std::condition_variable cv;  // a run was recorded, the gate held or opened
  std::vector<std::string> names;
  std::vector<Time> times;  // Now() at each kept run
  int ticks = 0;            // all of the ticker's runs, kept or not
  bool held = false;
  bool open = false;

  void Ran(const std::string& name) {
    const Time at = Now();
    std::lock_guard lock(mu);
    if (name == "tick") ++ticks;
    if (names.size() < kKept) {
      names.push_back(name);
      times.push_back(at);
    }
    cv.notify_all();
  }
  // The gate's run: holds the task until Open.
  void Hold() {
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  template <typename Pred>
  bool WaitFor(Duration bound, Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, pred);
  }
};

// A ticker the real task reaches late, by less than its period, goes back on
// its grid: next due one period after the tick it was late for, not at once;
// and what came due while the task was held runs in due order, the late tick
// in its place. The task is held by a gate (its first run blocks until the
// test opens it) until the real clock passed the ticker's first due time, so
// the task pops that tick late; nothing here sleeps.
//
// The timers are set in the reverse of their due order, with the clock
// pinned (the held task reads no clock meanwhile), so each is due at the
// instant named below however slowly this thread runs between them (t0 is
// when they were set, P the period):
//   x at t0 + 3P/4, the first tick at t0 + P, y at t0 + 5P/4 (the gate opens
//   once it passed), z at t0 + 3P/2, the second tick at t0 + 2P.
// z, due half a period after the late tick, runs before the next: a ticker
// put back at its missed due time instead would run again at once, before
// y and z, and so fill the log at once: the test fails then, not at its
// bound. The period only has to outlast this thread's delay in opening the
// gate, so that the tick is late by less than a period (where the catch-up
// must still step a whole period); the order checked follows from the due
// times alone, so a loaded machine makes the test slower, never wrong.
TEST(TimerTest, RealTaskPutsALateTickerOnePeriodOnConcurrent) {
  constexpr Duration kPeriod = std::chrono::milliseconds(300);
  constexpr Duration kBound = std::chrono::minutes(1);  // a safety bound only
  // Neither Stop nor the destructors wait for a run already in progress, so
  // the functions own what they touch rather than borrowing this frame.
  auto log = std::make_shared<HeldTaskLog>();
  Timer gate(Duration::zero(), [log] { log->Hold(); });
  // Declared before the timers below, so destroyed after them: every way out
  // of the test, a failed assertion included, lets the process's task go.
  struct OpenOnExit {
    std::shared_ptr<HeldTaskLog> log;
    ~OpenOnExit() { log->Open(); }
  } open_on_exit{log};
  ASSERT_TRUE(log->WaitFor(kBound, [&] { return log->held; })) << "the gate never ran";

  const Time t0 = Now();
  std::optional<Replaceable<Time()>::Scoped> pinned;
  pinned.emplace(NowOp(), [t0] { return t0; });
  Timer z(kPeriod * 3 / 2, [log] { log->Ran("z"); });
  Timer y(kPeriod * 5 / 4, [log] { log->Ran("y"); });
  Ticker ticker(kPeriod, [log] { log->Ran("tick"); });
  Timer x(kPeriod * 3 / 4, [log] { log->Ran("x"); });
  pinned.reset();

  {
    // Nothing notifies while the task is held: this waits out the real clock.
    const Time y_due = t0 + kPeriod * 5 / 4;
    std::unique_lock lock(log->mu);
    log->cv.wait_until(lock, y_due, [&] { return Now() >= y_due; });
  }
  log->Open();
  ASSERT_TRUE(log->WaitFor(kBound, [&] { return log->names.size() == HeldTaskLog::kKept; }))
      << "fewer than " << HeldTaskLog::kKept << " runs";
  ticker.Stop();

  std::lock_guard lock(log->mu);
  EXPECT_EQ(log->names, (std::vector<std::string>{"x", "tick", "y", "z", "tick"}))
      << "after its late tick the ticker must be due one period on, after y and z; it ran " << log->ticks
      << " times";
  // In whole milliseconds since t0, which compare as the exact times do
  // against a whole number of them.
  const auto ms_since_t0 = [&](Time at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - t0).count();
  };
  EXPECT_GE(ms_since_t0(log->times[4]), ms_since_t0(t0 + 2 * kPeriod))
      << "the second tick ran before one period after the first's due time";
}

}  // namespace
}  // namespace core
