// PCG32 sequence, the bounded draw and the shuffle's draw counts.
#include "util/subsetting/stable_rand.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/log/log_init.h"

namespace {

// The process log writes the FATAL record: it is brought up in the dying child
// only.
void WithLogForRand(const std::function<void()>& misuse) {
  // EXPECT_DEATH runs its statement in a child process, so the log set up here never reaches the
  // parent running the other tests.
  logging::InitLog();
  misuse();
}

// Counts the draws of a wrapped generator.
class CountingRand : public stable::Rand {
 public:
  explicit CountingRand(uint64_t seed) : inner_(seed) {}
  void IsStableRand() const override {}
  uint32_t Uint32() override {
    // Counted before forwarding, so draws equals the number of 32-bit values the wrapped generator
    // has handed out.
    ++draws;
    return inner_.Uint32();
  }
  int draws = 0;

 private:
  stable::PCGRand32 inner_;
};

TEST(StableRandTest, PCGRand32Sequence) {
  stable::PCGRand32 r = stable::NewPCGRand32(0);
  EXPECT_EQ(r.Uint32(), 2055130073u);
  EXPECT_EQ(r.Uint32(), 2315086854u);
  // Resetting to the same seed has to rewind the sequence to its first value, not continue it.
  r.Reset(0);
  EXPECT_EQ(r.Uint32(), 2055130073u);
}

TEST(StableRandTest, UniformStaysInRange) {
  stable::PCGRand32 r(42);
  // The spans cover one value, 7 values, a power of two (8), the full 32-bit range, whose size
  // 2^32 does not fit in a uint32_t, and 901 values.
  for (auto [lower, upper] : {std::pair<uint32_t, uint32_t>{0, 0}, {3, 9}, {0, 7}, {0, 0xFFFFFFFF}, {100, 1000}}) {
    for (int i = 0; i < 200; ++i) {
      const uint32_t v = stable::UniformUint32(r, lower, upper);
      ASSERT_GE(v, lower);
      ASSERT_LE(v, upper);
    }
  }
  // A power-of-two span masks the first draw.
  stable::PCGRand32 a(5), b(5);
  // Both generators start from seed 5, so b reproduces the raw draw that a consumed inside
  // UniformUint32.
  EXPECT_EQ(stable::UniformUint32(a, 0, 15), b.Uint32() & 15);
}

TEST(StableRandTest, ShuffleDrawCounts) {
  int swaps = 0;
  auto swap = [&swaps](int64_t, int64_t) { ++swaps; };
  // n positions take n - 1 draws: 10 give 9, while 0 and 1 have nothing to exchange and draw
  // nothing.
  for (auto [n, draws] : {std::pair<int64_t, int>{0, 0}, {1, 0}, {2, 1}, {10, 9}}) {
    CountingRand r(1);
    stable::Shuffle(r, n, swap);
    EXPECT_EQ(r.draws, draws) << n;
  }
}

TEST(StableRandTest, ShuffleIsAPermutation) {
  std::vector<int> v = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  stable::PCGRand32 r(7);
  stable::Shuffle(r, 10, [&v](int64_t i, int64_t j) { std::swap(v[i], v[j]); });
  // Sorting a copy back to 0..9 proves that no value was lost or doubled; it says nothing about
  // the shuffled order.
  std::vector<int> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(StableRandDeathTest, Misuse) {
  stable::PCGRand32 r(1);
  auto swap = [](int64_t, int64_t) {};
  EXPECT_DEATH(WithLogForRand([&] { stable::UniformUint32(r, 5, 4); }),
               "invalid range: \\[5, 4\\]");
  EXPECT_DEATH(WithLogForRand([&] { stable::Shuffle(r, -1, swap); }),
               "invalid value of n: -1");
  // 2^32 is the first count above the accepted maximum. The shift starts from int64_t because a
  // 32-bit int cannot be shifted by 32.
  EXPECT_DEATH(WithLogForRand([&] { stable::Shuffle(r, int64_t{1} << 32, swap); }),
               "value of n is too large: 4294967296");
}

}  // namespace
