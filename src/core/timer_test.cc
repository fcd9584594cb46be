// Timers and tickers: driven by the fake clock, and on the real timer task.
#include "core/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fake_clock.h"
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

}  // namespace
}  // namespace core
