// PCG32, the bounded uniform draw without bias, and the forward shuffle.
#include "util/subsetting/stable_rand.h"

#include <bit>

#include "core/format.h"
#include "util/subsetting/fatal.h"

namespace stable {
namespace {
// Provides a seeded generator whose sequence depends only on its seed, and builds bounded draws
// and a shuffle on it. Shuffle asks UniformUint32 for its indexes, which shifts a draw from
// bounded. Constants, draw order and rejections all shape the output, so changing one changes the
// orders that callers derive.
constexpr uint64_t kMultiplier = 0x5851F42D4C957F2D;
constexpr uint64_t kIncrement = 0x14057B7EF767814F;
constexpr uint64_t kSeededOffset = 0x1A08EE1184BA6D32;  // the increment stepped through one seeding
constexpr int64_t kMaxShuffle = 0xFFFFFFFF;

// Uniform in [0, m].
uint32_t bounded(Rand& rand, uint32_t m) {
  uint32_t x = rand.Uint32();
  const uint32_t n = m + 1;
  // True when n is a power of two, and also when m is 0xFFFFFFFF and n wraps to 0, which would
  // otherwise be a zero divisor below.
  if ((m & n) == 0) return x & m;
  uint64_t p = uint64_t{x} * n;
  if (static_cast<uint32_t>(p) < n) {
    // This is 2^32 mod n, 6 for n = 10. Redrawing when the low half falls below it removes the
    // bias.
    const uint32_t threshold = (0u - n) % n;
    while (static_cast<uint32_t>(p) < threshold) {
      x = rand.Uint32();
      p = uint64_t{x} * n;
    }
  }
  return static_cast<uint32_t>(p >> 32);
}

}  // namespace

void PCGRand32::Reset(uint64_t seed) { state_ = seed * kMultiplier + kSeededOffset; }

uint32_t PCGRand32::Uint32() {
  state_ = state_ * kMultiplier + kIncrement;
  const auto x = static_cast<uint32_t>(((state_ >> 18) ^ state_) >> 27);
  // The top five bits of the state choose the rotation.
  return std::rotr(x, static_cast<int>(state_ >> 59));
}

PCGRand32 NewPCGRand32(uint64_t seed) { return PCGRand32(seed); }

uint32_t UniformUint32(Rand& rand, uint32_t lower, uint32_t upper) {
  if (upper < lower) subset::internal::Fatal(core::Sprintf("invalid range: [%v, %v]", lower, upper));
  return lower + bounded(rand, upper - lower);
}

void Shuffle(Rand& rand, int64_t n, const std::function<void(int64_t, int64_t)>& swap) {
  if (n < 0) subset::internal::Fatal(core::Sprintf("invalid value of n: %v", n));
  if (n > kMaxShuffle) subset::internal::Fatal(core::Sprintf("value of n is too large: %v", n));
  // The last position needs no draw, so n of 0 or 1 leaves the generator untouched.
  for (int64_t i = 0; i + 1 < n; ++i) {
    const int64_t j = UniformUint32(rand, static_cast<uint32_t>(i), static_cast<uint32_t>(n - 1));
    if (j != i) swap(i, j);
  }
}

}  // namespace stable
