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
