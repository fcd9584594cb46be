// The deterministic algorithm: rounds, disjoint subsets, rebalancing around
// down backends and the fallback beyond the round.
#include "util/subsetting/deterministic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>

namespace {

// Checks the subsetter through its public result and rebalance directly. Most tests avoid fixed
// backend numbers: they first pick with nothing down to learn the blocks, then mark chosen members
// down and predict the new answer from them. That works because equal inputs give equal
// permutations, and the down list does not affect the permutation. One table pins exact subsets.
constexpr int64_t kFrontendID = 12345;

std::vector<int64_t> Pick(int64_t total, int64_t size, int64_t index, std::vector<int64_t> down = {}) {
  deterministic::BalancedSubsetter s(kFrontendID);
  return s.Subset({total, size, index, std::move(down)});
}

std::set<int64_t> AsSet(const std::vector<int64_t>& v) { return {v.begin(), v.end()}; }

TEST(DeterministicTest, EmptyAndOversizedRequests) {
  EXPECT_TRUE(Pick(0, 5, 0).empty());
  EXPECT_TRUE(Pick(10, 0, 0).empty());
  EXPECT_TRUE(Pick(-3, 5, 0).empty());
  // Size 50 is cut to 6, so there is one block holding all backends; 99 and -1 lie outside the
  // range and are ignored.
  EXPECT_EQ(AsSet(Pick(6, 50, 3, {2, 4, 99, -1})), (std::set<int64_t>{0, 1, 3, 5}));
}

TEST(DeterministicTest, FrontendsOfOneRoundShareOnePermutation) {
  for (int64_t round : {0, 1}) {
    // Ten backends in fives make two blocks, so indexes 0 and 1 form round 0, and 2 and 3 form
    // round 1.
    const std::vector<int64_t> a = Pick(10, 5, 2 * round), b = Pick(10, 5, 2 * round + 1);
    ASSERT_EQ(a.size(), 5u);
    ASSERT_EQ(b.size(), 5u);
    std::set<int64_t> all = AsSet(a);
    all.insert(b.begin(), b.end());
    EXPECT_EQ(all.size(), 10u) << "round " << round << " halves are disjoint";
  }
  // Here the round spans all ten backends and the rotation is 0 in both rounds, so the difference
  // comes from the shuffle seed alone.
  EXPECT_NE(Pick(10, 5, 0), Pick(10, 5, 2)) << "the next round permutes differently";
  EXPECT_EQ(Pick(10, 5, 1), Pick(10, 5, 1)) << "same inputs, same subset";
}

TEST(DeterministicTest, OwnBlockDownTakesTheOtherBlocksLastBackends) {
  const std::vector<int64_t> other = Pick(10, 5, 0);
  const std::vector<int64_t> own = Pick(10, 5, 1);
  // Five up backends over two blocks give mean 2 and remainder 1. Block 0 keeps three and gives up
  // its last two, last one first, hence other[4] before other[3].
  EXPECT_EQ(Pick(10, 5, 1, own), (std::vector<int64_t>{other[4], other[3]}));
  const std::vector<int64_t> rest = Pick(10, 5, 0, own);
  EXPECT_EQ(rest, (std::vector<int64_t>{other[0], other[1], other[2]}));
}

TEST(DeterministicTest, NearlyAllDownJoinsTheOtherSubset) {
  const std::vector<int64_t> own = Pick(40, 20, 0);
  const std::vector<int64_t> other = Pick(40, 20, 1);
  std::vector<int64_t> down;
  for (int64_t b = 0; b < 40; ++b) {
    // Leaves one backend up in each block, at arbitrary places.
    if (b != own[7] && b != other[11]) down.push_back(b);
  }
  // The sizes are 1 and 1, so nothing is rebalanced. A tenth of 20 asks for 2, and the second one
  // is borrowed from the other block.
  EXPECT_EQ(Pick(40, 20, 0, down), (std::vector<int64_t>{own[7], other[11]}));

  std::vector<int64_t> all(40);
  std::iota(all.begin(), all.end(), 0);
  // The round covers all 40 backends, so there is no leftover to fall back on.
  EXPECT_TRUE(Pick(40, 20, 0, all).empty());
}

TEST(DeterministicTest, BackendBeyondTheRoundIsTheLastResort) {
  // Two blocks of five leave one of the eleven backends out of round 0; it is the one in neither
  // set.
  const std::set<int64_t> first = AsSet(Pick(11, 5, 0)), second = AsSet(Pick(11, 5, 1));
  int64_t beyond = -1;
  for (int64_t b = 0; b < 11; ++b) {
    if (!first.count(b) && !second.count(b)) beyond = b;
  }
  ASSERT_GE(beyond, 0);
  std::vector<int64_t> down;
  for (int64_t b = 0; b < 11; ++b) {
    if (b != beyond) down.push_back(b);
  }
  EXPECT_EQ(Pick(11, 5, 0, down), std::vector<int64_t>{beyond});
}

// The subsets themselves: every process must pick the same ones, so the
// round permutation, its start, the stripe and both seed-shuffles are pinned.
TEST(DeterministicTest, ExactSubsets) {
  const struct {
    int64_t total, size, index, frontendID;
    std::vector<int64_t> down, want;
  } cases[] = {
      {10, 5, 0, 12345, {}, {0, 5, 1, 7, 2}},
      {10, 5, 1, 12345, {}, {4, 9, 8, 3, 6}},
      {10, 5, 2, 12345, {}, {1, 3, 6, 4, 2}},
      {11, 5, 3, 12345, {}, {6, 4, 10, 7, 8}},
      {30, 7, 5, 99, {3}, {15, 17, 14, 9, 24, 27, 8}},
      {100, 10, 23, 0xABCDEF, {1, 2}, {6, 61, 23, 20, 38, 96, 91, 95, 15}},
  };
  // In the last case 98 up backends over ten blocks leave sizes of nine and ten, and this frontend
  // gets nine.
  for (const auto& c : cases) {
    deterministic::BalancedSubsetter s(c.frontendID);
    EXPECT_EQ(s.Subset({c.total, c.size, c.index, c.down}), c.want) << c.total << " " << c.size << " " << c.index;
  }
}

TEST(DeterministicTest, RebalanceMovesFromLargestToSmallest) {
  struct Case {
    std::vector<std::vector<int64_t>> in, want;
  } cases[] = {
      {{{1, 2, 3, 4, 5}, {}}, {{1, 2, 3}, {5, 4}}},
      {{{1, 2, 3, 4}, {5}, {}}, {{1, 2}, {5, 4}, {3}}},
      {{{1, 2, 3, 4, 5, 6}, {7}, {8}}, {{1, 2, 3}, {7, 4, 6}, {8, 5}}},
  };
  // In the third case the mean is 2 and the remainder 2. The first subset keeps 1, 2, 3 and gives
  // up 6, 5, 4; then 4 and 5 fill the two small ones, and 6 goes to the first subset at the mean.
  for (Case& c : cases) {
    int64_t total = 0;
    for (const auto& s : c.in) total += static_cast<int64_t>(s.size());
    deterministic::rebalance(total, c.in);
    EXPECT_EQ(c.in, c.want);
  }
}

TEST(DeterministicTest, NeverReturnsDownBackendsOrTooMany) {
  for (int64_t total : {1, 7, 30, 101}) {
    for (int64_t size : {1, 3, 10}) {
      for (int64_t index = 0; index < 12; ++index) {
        std::vector<int64_t> down;
        // Marks about a quarter of the backends down, with a start that shifts by index. For total
        // 1 and an index divisible by 3 the sole backend is down and the result must be empty.
        for (int64_t b = index % 3; b < total; b += 4) down.push_back(b);
        const std::vector<int64_t> got = Pick(total, size, index, down);
        const std::set<int64_t> downSet = AsSet(down);
        // Equal sizes mean that no backend was returned twice.
        EXPECT_EQ(AsSet(got).size(), got.size());
        for (int64_t b : got) {
          EXPECT_FALSE(downSet.count(b));
          EXPECT_LT(b, total);
        }
      }
    }
  }
}

}  // namespace
