// Sequences and draw rules of the minimal-standard generator.
#include "util/hash/daridivoz.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The tests pin exact values, because a change in the arithmetic or in the number of steps per
// draw would shift all later results. Most start from a known seed and compare either with
// hand-computed draws (seed 1 gives 16807, then 282475249) or with a second generator stepped
// alongside. Seed() shows where the sequence stands after a draw.
TEST(DaridivozTest, DegenerateSeedsStartFromOne) {
  for (int32_t seed : {0, 0x7FFFFFFF, -1}) {
    daridivoz::Rand r = daridivoz::New(seed);
    EXPECT_EQ(r.Seed(), 1u) << seed;
    EXPECT_EQ(r.Next(), 16807u);
    EXPECT_EQ(r.Next(), 282475249u);
  }
}

TEST(DaridivozTest, NextIsMultiplicationModuloMersennePrime) {
  daridivoz::Rand r = daridivoz::New(123456789);
  uint64_t expected = 123456789;
  for (int i = 0; i < 1000; ++i) {
    // expected stays below 2^31, so the product fits in 64 bits and the plain remainder checks the
    // folding in Next.
    expected = expected * 16807 % 0x7FFFFFFF;
    ASSERT_EQ(r.Next(), expected);
  }
}

TEST(DaridivozTest, CloneContinuesTheSameSequence) {
  daridivoz::Rand r = daridivoz::New(99);
  // Stepping first makes the clone carry the current state, not the seed given to New.
  r.Next();
  daridivoz::Rand c = r.Clone();
  EXPECT_EQ(c.Seed(), r.Seed());
  EXPECT_EQ(c.Next(), r.Next());
}

TEST(DaridivozTest, DerivedDraws) {
  daridivoz::Rand r = daridivoz::New(1);
  EXPECT_EQ(r.Next64(), int64_t{16806} * 0x7FFFFFFE + 282475249);

  r.Reset(1);
  EXPECT_EQ(r.Uniform(0), 0);
  EXPECT_EQ(r.Seed(), 16807u) << "n = 0 still advances";
  // This is the second draw, since the call with n = 0 used up the first.
  EXPECT_EQ(r.Uniform(1000), 282475249 % 1000);

  r.Reset(1);
  EXPECT_EQ(r.UnbiasedUniform(10), 16807 % 10);
  r.Reset(1);
  EXPECT_EQ(r.UnbiasedUniform(0), 0);
  EXPECT_EQ(r.Seed(), 16807u);

  r.Reset(1);
  EXPECT_EQ(r.Rand8(), (16807u >> 1) & 0xFF);
  // There is no Reset after Rand8, so this uses the second draw.
  EXPECT_EQ(r.Rand16(), (282475249u >> 1) & 0xFFFF);
  r.Reset(1);
  EXPECT_EQ(r.Rand32(), 16806u);
  r.Reset(1);
  EXPECT_FLOAT_EQ(r.RndFloat(), 16807.0f / 2147483648.0f);
}

TEST(DaridivozTest, UnbiasedUniform64DrawCounts) {
  daridivoz::Rand r = daridivoz::New(1);
  daridivoz::Rand ref = daridivoz::New(1);
  const uint64_t power = r.UnbiasedUniform64(8);
  EXPECT_EQ(power, (static_cast<uint64_t>(ref.Next64()) - 1) & 7);
  EXPECT_EQ(r.Seed(), ref.Seed()) << "a power of two uses one Next64";

  r.Reset(5);
  ref.Reset(5);
  const uint64_t v = r.UnbiasedUniform64(10);
  EXPECT_LT(v, 10u);
  uint64_t draws = 0;
  // ref replays the sequence from the same seed until it meets r, which counts the steps however
  // many candidates were rejected.
  while (ref.Seed() != r.Seed()) {
    ref.Next();
    ++draws;
  }
  EXPECT_EQ(draws % 3, 0u) << "other sizes draw in groups of three";
}

// Exact draws: the three 24-bit pieces of each 64-bit candidate, the
// rejection bound, and where the sequence stands afterwards.
TEST(DaridivozTest, UnbiasedDrawValues) {
  // Both rows with seed 5 end in the same state: they take the same draws and differ only in the
  // modulus. For n = 2^63 + 5 the rejection bound is 2^63 - 5, so nearly half of all candidates
  // are redrawn and the loop is exercised.
  const struct {
    int32_t seed;
    uint64_t n;
    std::vector<uint64_t> want;
    uint32_t seed_after;
  } cases[] = {
      {5, 10, {7, 4, 6}, 851438674},
      {5, 1000003, {210684, 560667, 807846}, 851438674},
      {77, (uint64_t{1} << 40) + 7, {950254347548, 107825630476, 3381935455}, 656750427},
      {123, (uint64_t{1} << 63) + 5, {1088166410921602094, 6539796097220858081, 1802326962708673744}, 1236480519},
  };
  for (const auto& c : cases) {
    daridivoz::Rand r = daridivoz::New(c.seed);
    std::vector<uint64_t> got;
    for (size_t i = 0; i < c.want.size(); ++i) got.push_back(r.UnbiasedUniform64(c.n));
    EXPECT_EQ(got, c.want) << c.n;
    EXPECT_EQ(r.Seed(), c.seed_after) << c.n;
  }

  daridivoz::Rand r = daridivoz::New(9);
  std::vector<int32_t> got;
  // 2147483645 is the largest n accepted; its remainder is 0, so no draw is rejected.
  for (int32_t n : {7, 1000, 2147483645, 3}) got.push_back(r.UnbiasedUniform(n));
  EXPECT_EQ(got, (std::vector<int32_t>{0, 594, 1718948775, 2}));
  EXPECT_EQ(r.Seed(), 274558334u);
}

TEST(DaridivozDeathTest, UnbiasedUniformRejectsTooLargeN) {
  daridivoz::Rand r = daridivoz::New(1);
  EXPECT_DEATH(r.UnbiasedUniform(2147483646), "daridivoz: UnbiasedUniform invalid n");
}

}  // namespace
