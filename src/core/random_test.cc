// The shared random source: tests replace it, threads draw from it at once.
#include "core/random.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace core {
namespace {

TEST(RandomTest, ReplacedSourceIsWhatEveryDrawSees) {
  {
    auto fixed = RandomOp().ScopedReplace([n = uint64_t{7}]() mutable { return n++; });
    EXPECT_EQ(Random(), 7u);
    EXPECT_EQ(RandomOp()(), 8u);
  }
  // The real source is back: it is not the replacement's next value.
  std::set<uint64_t> seen;
  for (int i = 0; i < 4; ++i) seen.insert(Random());
  EXPECT_EQ(seen.size(), 4u);
}

TEST(RandomTest, BelowDrawsUniformlyFromTheSharedSource) {
  struct Case {
    uint64_t n;
    std::vector<uint64_t> draws;
    uint64_t want;
  };
  const Case cases[] = {
      {10, {12345}, 5},
      {1, {UINT64_MAX}, 0},
      {0, {}, 0},
      // 2^64 mod 3 is 1: the draw 0 would favour 0 and is drawn again.
      {3, {0, 7}, 1},
      {uint64_t{1} << 63, {UINT64_MAX}, (uint64_t{1} << 63) - 1},
  };
  for (const Case& c : cases) {
    size_t next = 0;
    auto fixed = RandomOp().ScopedReplace([&] { return c.draws.at(next++); });
    EXPECT_EQ(RandomBelow(c.n), c.want) << c.n;
    EXPECT_EQ(next, c.draws.size()) << c.n;
  }
}

TEST(RandomTest, ConcurrentDrawsAreAllDistinct) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 2000;
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(Random());
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& d : drawn) all.insert(d.begin(), d.end());
  // One generator serialised: a torn or repeated state would repeat values.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kDraws));
}

}  // namespace
}  // namespace core
