// Tests of the fake clock: whose waits move its time, and what ends a wait
// that it blocks.
#include "core/fake_clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace core {
namespace {

using std::chrono::seconds;

// One wait on a thread of its own, driving `driven` when given. Its end
// cancels the wait's context first, so a wait still blocked (a failed test)
// never holds up the join.
class WaitTask {
 public:
  WaitTask(const Context& parent, Duration d, FakeClock* driven = nullptr) {
    auto [ctx, cancel] = WithCancel(parent);
    cancel_ = std::move(cancel);
    thread_ = std::jthread([this, ctx = ctx, d, driven] {
      std::optional<FakeClock::Driver> driver;
      if (driven != nullptr) driver.emplace(*driven);
      err_ = ctx.Wait(d);
      returned_.Close();
    });
  }
  ~WaitTask() { cancel_(); }

  const Signal& returned() const { return returned_; }
  Error Join() {
    thread_.join();
    return err_;
  }

 private:
  Error err_;
  Signal returned_;
  CancelFunc cancel_;
  std::jthread thread_;  // last: joined before the rest goes
};

TEST(FakeClockTest, BackgroundWaitLeavesTheTestsTimeConcurrent) {
  FakeClock clock;
  const Time start = clock.Get();
  WaitTask task(Context::Background(), seconds(10));
  ASSERT_TRUE(clock.AwaitBlocked(1, task.returned())) << "the wait returned without blocking";
  EXPECT_EQ(clock.Get(), start);
  clock.Advance(seconds(9));
  EXPECT_EQ(clock.Blocked(), 1u);
  EXPECT_FALSE(task.returned().Closed());
  clock.Advance(seconds(1));
  EXPECT_EQ(clock.Blocked(), 0u);  // released by the advance, before it returned
  EXPECT_FALSE(task.Join());
  EXPECT_EQ(clock.Get(), start + seconds(10));
  EXPECT_EQ(clock.waits(), std::vector<Duration>{seconds(10)});
}

TEST(FakeClockTest, NamedWaitersMoveTheTimeConcurrent) {
  FakeClock clock;
  const Time start = clock.Get();
  {
    WaitTask named(Context::Background(), seconds(5), &clock);
    ASSERT_FALSE(clock.AwaitBlocked(1, named.returned())) << "a named waiter's wait blocked";
    EXPECT_FALSE(named.Join());
  }
  EXPECT_EQ(clock.Get(), start + seconds(5));
  // The thread that made the clock drives it without being named.
  EXPECT_FALSE(Context::Background().Wait(seconds(3)));
  EXPECT_EQ(clock.Get(), start + seconds(8));
  EXPECT_EQ(clock.waits(), (std::vector<Duration>{seconds(5), seconds(3)}));
}

TEST(FakeClockTest, WhatEndsABlockedWaitConcurrent) {
  enum class End { kAdvancePastIt, kDeadline, kCancel, kClockEnds };
  struct Case {
    const char* name;
    End end;
    Error want;  // the wait's answer
    Duration moved;  // the clock's time after the end, from the start
  };
  const Case cases[] = {
      {"an advance past its end", End::kAdvancePastIt, Error(), seconds(11)},
      {"its context's deadline", End::kDeadline, DeadlineExceeded(), seconds(4)},
      {"its context's cancellation", End::kCancel, Canceled(), seconds(0)},
      {"the clock's end", End::kClockEnds, Error(), seconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeClock> clock(std::in_place);
    const Time start = clock->Get();
    auto [ctx, cancel] = c.end == End::kDeadline ? WithTimeout(Context::Background(), seconds(4))
                                                 : WithCancel(Context::Background());
    WaitTask task(ctx, seconds(10));
    ASSERT_TRUE(clock->AwaitBlocked(1, task.returned()));
    switch (c.end) {
      case End::kAdvancePastIt:
        clock->Advance(seconds(11));
        break;
      case End::kDeadline:
        clock->Advance(seconds(4));
        break;
      case End::kCancel:
        cancel();
        break;
      case End::kClockEnds:
        clock.reset();
        break;
    }
    if (clock) {
      // Released before the end returned: by the advance, or by the
      // cancellation on the cancelling task.
      EXPECT_EQ(clock->Blocked(), 0u);
      EXPECT_EQ(clock->Get(), start + c.moved);
    }
    EXPECT_EQ(task.Join(), c.want);
  }
}

}  // namespace
}  // namespace core
