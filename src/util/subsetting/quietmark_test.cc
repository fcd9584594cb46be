// The quietmark algorithm: lot order, minors per frontend, and replacement of
// down head backends.
#include "util/subsetting/quietmark.h"

#include <gtest/gtest.h>

#include <set>

namespace {

constexpr uint64_t kQuietFrontendID = 777;

std::vector<int64_t> PickQuiet(int64_t total, int64_t size, int64_t index, std::vector<int64_t> down = {}) {
  quietmark::BalancedSubsetter s(kQuietFrontendID);
  return s.Subset({total, size, index, std::move(down)});
}

TEST(QuietmarkTest, LotsInBitReversedOrder) {
  EXPECT_EQ(quietmark::generateLots(1), std::vector<int64_t>{0});
  EXPECT_EQ(quietmark::generateLots(3), (std::vector<int64_t>{0, 2, 1}));
  EXPECT_EQ(quietmark::generateLots(5), (std::vector<int64_t>{0, 4, 2, 1, 3}));
  EXPECT_EQ(quietmark::generateLots(8), (std::vector<int64_t>{0, 4, 2, 6, 1, 5, 3, 7}));
}

TEST(QuietmarkTest, EmptyRequests) {
  EXPECT_TRUE(PickQuiet(0, 3, 0).empty());
  EXPECT_TRUE(PickQuiet(25, 0, 0).empty());
}

// Frontends 0..9 share one major and walk different minors: with one backend
// per group each, together they cover every backend once.
TEST(QuietmarkTest, TenFrontendsCoverEveryBackendOnce) {
  std::multiset<int64_t> all;
  for (int64_t index = 0; index < 10; ++index) {
    const std::vector<int64_t> got = PickQuiet(30, 3, index);
    EXPECT_EQ(got.size(), 3u);
    all.insert(got.begin(), got.end());
  }
  EXPECT_EQ(all.size(), 30u);
  EXPECT_EQ(std::set<int64_t>(all.begin(), all.end()).size(), 30u);
}

TEST(QuietmarkTest, PartialLastGroupIsSkipped) {
  std::set<int64_t> all;
  for (int64_t index = 0; index < 10; ++index) {
    for (int64_t b : PickQuiet(25, 25, index)) {
      EXPECT_LT(b, 25);
      all.insert(b);
    }
  }
  EXPECT_EQ(all.size(), 25u);
}

// Backend 3 of 30 down: a walk that meets it counts it but does not return it.
TEST(QuietmarkTest, DownBackendIsCountedButNotReturned) {
  int shortWalks = 0;
  std::set<int64_t> all;
  for (int64_t index = 0; index < 10; ++index) {
    const std::vector<int64_t> got = PickQuiet(30, 3, index, {3});
    if (got.size() == 2) ++shortWalks;
    for (int64_t b : got) {
      EXPECT_NE(b, 3);
      all.insert(b);
    }
  }
  EXPECT_EQ(shortWalks, 1);
  EXPECT_EQ(all.size(), 29u);
}

// The walks themselves: lot order, offset, minors, the ring that replaces
// down head backends and the per-group shuffles are pinned.
TEST(QuietmarkTest, ExactSubsets) {
  const struct {
    int64_t total, size, index;
    uint64_t frontendID;
    std::vector<int64_t> down, want;
  } cases[] = {
      {25, 25, 0, 777, {}, {17, 2, 14, 8, 24, 16, 4, 10, 0, 22, 19, 5, 18, 7, 11, 1, 20, 12, 9, 21, 13, 6, 23, 15, 3}},
      {30, 3, 4, 777, {}, {26, 11, 1}},
      {30, 3, 1, 777, {3}, {21, 13, 6}},
      {64, 15, 17, 777, {0, 63, 32}, {27, 60, 16, 51, 30, 1, 41, 24, 12, 56, 34, 8, 48, 21, 10}},
      {100, 12, 23, 4242, {}, {80, 43, 21, 68, 14, 95, 58, 37, 76, 5, 86, 44}},
  };
  for (const auto& c : cases) {
    quietmark::BalancedSubsetter s(c.frontendID);
    EXPECT_EQ(s.Subset({c.total, c.size, c.index, c.down}), c.want) << c.total << " " << c.size << " " << c.index;
  }
}

TEST(QuietmarkTest, NeverReturnsDownBackendsOrTooMany) {
  for (int64_t total : {1, 9, 21, 64}) {
    for (int64_t size : {1, 4, 15}) {
      for (int64_t index : {-3, 0, 5, 17}) {
        std::vector<int64_t> down = {0, total - 1, total / 2, total + 4, -2};
        const std::vector<int64_t> got = PickQuiet(total, size, index, down);
        EXPECT_LE(static_cast<int64_t>(got.size()), size);
        EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()).size(), got.size());
        for (int64_t b : got) {
          EXPECT_TRUE(b != 0 && b != total - 1 && b != total / 2) << b;
        }
      }
    }
  }
}

}  // namespace
