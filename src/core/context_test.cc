#include "core/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/fake_clock.h"

namespace core {
namespace {

TEST(ContextTest, CancelPropagatesToChildrenNotToDetached) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  Context detached = WithoutCancel(child);
  EXPECT_FALSE(child.Err());
  cancel();
  EXPECT_TRUE(Is(parent.Err(), Canceled()));
  EXPECT_TRUE(Is(child.Err(), Canceled()));
  EXPECT_FALSE(detached.Err());
  // A child of an already cancelled context starts cancelled.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_EQ(late.Err().Message(), "context canceled");
  cancel_child();
  cancel_late();
}

TEST(ContextTest, DeadlineUsesTheInjectedClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.Wait(std::chrono::seconds(4)));
  EXPECT_TRUE(Is(ctx.Wait(std::chrono::seconds(7)), DeadlineExceeded()));
  EXPECT_EQ(clock.waits().size(), 2u);
  EXPECT_FALSE(WithoutCancel(ctx).Err());
  cancel();
}

// A context's end time is when its end was recorded: its own cancel, an
// ancestor's (also for a child made after it), or its deadline, which counts
// as the end even when its timer or a reader notices it later.
TEST(ContextTest, EndTimeIsWhenTheEndWasRecorded) {
  FakeClock clock;
  const Time start = clock.Get();
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(root);
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  EXPECT_EQ(EndTime(root), std::nullopt);
  EXPECT_EQ(EndTime(Context::Background()), std::nullopt);

  clock.Advance(std::chrono::seconds(2));
  cancel_root();
  clock.Advance(std::chrono::seconds(4));
  auto [late, cancel_late] = WithCancel(root);
  EXPECT_EQ(EndTime(root), start + std::chrono::seconds(2));
  EXPECT_EQ(EndTime(child), start + std::chrono::seconds(2));
  EXPECT_EQ(EndTime(late), start + std::chrono::seconds(2));
  // The deadline passed at 5 s; it is read at 6 s.
  EXPECT_EQ(EndTime(timed), start + std::chrono::seconds(5));
  // A cancel after the deadline passed (no timer armed to record it)
  // changes nothing: the context ended by its deadline, and stays so.
  cancel_timed();
  EXPECT_TRUE(Is(timed.Err(), DeadlineExceeded()));
  EXPECT_EQ(EndTime(timed), start + std::chrono::seconds(5));
  // A child made under it reads the same end.
  auto [under, cancel_under] = WithCancel(timed);
  EXPECT_TRUE(Is(under.Err(), DeadlineExceeded()));
  EXPECT_EQ(EndTime(under), start + std::chrono::seconds(5));
  EXPECT_EQ(EndTime(WithoutCancel(child)), std::nullopt);
  cancel_child();
  cancel_late();
  cancel_under();
}

TEST(ContextTest, ValuesByKeyIdentity) {
  static const ContextKey<std::string> kUser("the calling user");
  static const ContextKey<std::string> kOther("another key, same type");
  Context ctx = WithValue(Context::Background(), kUser, std::string("ann"));
  auto [child, cancel] = WithCancel(ctx);
  ASSERT_NE(kUser.Get(child), nullptr);
  EXPECT_EQ(*kUser.Get(child), "ann");
  EXPECT_EQ(kOther.Get(child), nullptr);
  EXPECT_EQ(*kUser.Get(WithoutCancel(child)), "ann");
  cancel();
}

// The wait is longer than any test run: it returns only because the context
// ended, never because time passed.
TEST(ContextTest, RealWaitEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&] { cancel(); });
  Error err = RealWait(ctx, std::chrono::hours(24 * 365));
  canceller.join();
  EXPECT_TRUE(Is(err, Canceled()));
}

}  // namespace
}  // namespace core
