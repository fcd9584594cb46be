#include "core/replaceable.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace core {
namespace {

TEST(ReplaceableTest, ReplaceAnswersPreviousAndResetRestoresReal) {
  Replaceable<int(int)> op([](int x) { return 2 * x; });
  auto previous = op.Replace([](int x) { return x + 1; });
  EXPECT_EQ(previous(5), 10);
  EXPECT_EQ(op(5), 6);
  previous = op.Replace([](int x) { return x + 2; });
  EXPECT_EQ(previous(5), 6);
  EXPECT_EQ(op(5), 7);
  op.Reset();
  EXPECT_EQ(op(5), 10);
  EXPECT_EQ(op.real()(5), 10);
}

// A replaced operation's captured values are released once no call runs it,
// at the next replacement; the real operation lives as long as the slot.
TEST(ReplaceableTest, ReplacedOperationReleasedWhenNoCallRuns) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  Replaceable<int()> op([] { return 0; });
  op.Replace([held] { return *held; });
  held.reset();
  EXPECT_EQ(op(), 7);
  EXPECT_FALSE(watch.expired());
  op.Reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(op(), 0);
}

// A call running a replacement keeps it alive across later replacements; it
// is released at the first replacement after the call has returned.
TEST(ReplaceableTest, ConcurrentCallKeepsRunningOperationAlive) {
  auto held = std::make_shared<int>(41);
  std::weak_ptr<int> watch = held;
  std::latch entered(1);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  Replaceable<int()> op([] { return 0; });
  op.Replace([held, &entered, open] {
    entered.count_down();
    open.wait();
    return *held + 1;
  });
  held.reset();
  std::future<int> call = std::async(std::launch::async, [&op] { return op(); });
  entered.wait();
  op.Replace([] { return 2; });
  op.Reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(op(), 0);
  gate.set_value();
  EXPECT_EQ(call.get(), 42);
  op.Replace([] { return 3; });
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(op(), 3);
}

// Callers on several threads while another thread keeps replacing: every call
// answers one of the installed operations.
TEST(ReplaceableTest, ConcurrentCallsAndReplacements) {
  Replaceable<int()> op([] { return 0; });
  constexpr int kCallers = 3;
  constexpr int kCalls = 2000;
  constexpr int kReplacements = 500;
  std::latch start(kCallers + 1);
  std::vector<std::thread> callers;
  std::vector<int> bad(kCallers, 0);
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int n = 0; n < kCalls; ++n) {
        const int v = op();
        if (v < 0 || v > 2) ++bad[i];
      }
    });
  }
  start.arrive_and_wait();
  for (int n = 0; n < kReplacements; ++n) {
    auto one = std::make_shared<int>(1);
    op.Replace([one] { return *one; });
    op.Replace([] { return 2; });
    op.Reset();
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(bad[i], 0) << "caller " << i;
  EXPECT_EQ(op(), 0);
}

}  // namespace
}  // namespace core
