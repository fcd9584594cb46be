// Signals: closing, close actions, and waits for one or the first of several.
#include "core/signal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fake_clock.h"
#include "core/waiter_blocked.h"

namespace core {
namespace {

TEST(SignalTest, ClosesOnceAndRunsItsActionsInOrder) {
  Signal s;
  std::string log;
  auto stop_a = s.OnClose([&] { log += "a"; });
  auto stop_b = s.OnClose([&] { log += "b"; });
  auto stop_c = s.OnClose([&] { log += "c"; });
  EXPECT_TRUE(stop_b());  // unregistered before the close: never runs
  EXPECT_FALSE(stop_b());
  EXPECT_FALSE(s.Closed());
  Signal copy = s;
  EXPECT_TRUE(copy.Close());
  EXPECT_FALSE(s.Close());
  EXPECT_TRUE(s.Closed());
  EXPECT_EQ(log, "ac");
  EXPECT_FALSE(stop_a());  // it already ran
  s.OnClose([&] { log += "late"; });  // on a closed signal: at once, here
  EXPECT_EQ(log, "aclate");
  EXPECT_FALSE(Signal().WaitFor(std::chrono::nanoseconds(0)));
  EXPECT_TRUE(s.WaitFor(std::chrono::nanoseconds(0)));
}

TEST(SignalTest, CloseWakesAWaiterInAnotherThreadConcurrent) {
  WaiterBlocked blocked;
  Signal s;
  std::thread waiter([&] { s.Wait(); });
  blocked.Await();
  EXPECT_TRUE(s.Close());
  waiter.join();
  EXPECT_TRUE(s.Closed());
}

TEST(SignalTest, WaitFirstAnswersTheSignalThatFiredConcurrent) {
  WaiterBlocked blocked;
  std::vector<Signal> signals(3);
  std::optional<size_t> first;
  std::thread waiter([&] { first = WaitFirst(signals); });
  blocked.Await();
  signals[2].Close();
  waiter.join();
  EXPECT_EQ(first, 2u);
  // Several closed before the wait: the lowest index.
  signals[1].Close();
  EXPECT_EQ(WaitFirst(signals), 1u);
  EXPECT_EQ(WaitFirstFor(signals, std::chrono::seconds(1)), 1u);
}

TEST(SignalTest, BoundedWaitOnTheFakeClockEndsAtTheBoundConcurrent) {
  struct Case {
    const char* name;
    bool close;  // close a signal once the waiter blocks, instead of advancing
    std::optional<size_t> want;
    int want_seconds;  // fake time when the waiter returned
  };
  const Case cases[] = {
      {"bound passes first", false, std::nullopt, 5},
      {"signal closes first", true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const Time start = Now();
    WaiterBlocked blocked;
    std::vector<Signal> signals(2);
    std::optional<size_t> got;
    Time returned_at;
    std::thread waiter([&] {
      got = WaitFirstFor(signals, std::chrono::seconds(5));
      returned_at = Now();
    });
    blocked.Await();
    if (c.close) {
      signals[0].Close();
    } else {
      clock.Advance(std::chrono::seconds(4));
      clock.Advance(std::chrono::seconds(1));
    }
    waiter.join();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(returned_at - start, std::chrono::seconds(c.want_seconds));
    // The bound's timer is gone with the wait: advancing runs nothing stale.
    clock.Advance(std::chrono::seconds(10));
    EXPECT_FALSE(signals[1].Closed());
  }
}

}  // namespace
}  // namespace core
