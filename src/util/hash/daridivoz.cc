// The minimal-standard generator and its derived draws.
#include "util/hash/daridivoz.h"

#include "base/hooks/process_exit.h"

namespace daridivoz {
namespace {
// Next moves the one state word, seed_, by a step and the other draws build on it, so they differ
// in how many steps they consume as well as in range. Reset puts the state in 1 to 2^31 - 2 and
// Next keeps it there, so a sequence cannot stick at 0. The bounded draws take a step even for n =
// 0.
constexpr uint32_t kModulus = 0x7FFFFFFF;  // 2^31 - 1
constexpr uint64_t kMultiplier = 16807;
constexpr int32_t kMaxUnbiasedN = 2147483645;  // 2^31 - 3
constexpr int64_t kValuesPerDraw = 0x7FFFFFFE;  // 2^31 - 2
constexpr float kFloatScale = 1.0f / 2147483648.0f;  // 2^-31
constexpr uint64_t k24Bits = 0xFFFFFF;
}  // namespace

Rand New(int32_t seed) {
  Rand r;
  r.Reset(seed);
  return r;
}

void Rand::Reset(int32_t seed) {
  seed_ = static_cast<uint32_t>(seed) & kModulus;
  if (seed_ == 0 || seed_ == kModulus) seed_ = 1;
}

Rand Rand::Clone() const { return New(static_cast<int32_t>(seed_)); }

uint32_t Rand::Next() {
  const uint64_t p = uint64_t{seed_} * kMultiplier;
  // 2^31 leaves 1 modulo 2^31 - 1, so the high part can be added to the low 31 bits. The sum stays
  // below twice the modulus, so one subtraction is enough.
  uint64_t s = (p & kModulus) + (p >> 31);
  if (s > kModulus) s -= kModulus;
  seed_ = static_cast<uint32_t>(s);
  return seed_;
}

int64_t Rand::Next64() {
  const int64_t a = Next();
  const int64_t b = Next();
  return (a - 1) * kValuesPerDraw + b;
}

int32_t Rand::Uniform(int32_t n) {
  const auto v = static_cast<int32_t>(Next());
  return n == 0 ? 0 : v % n;
}

int32_t Rand::UnbiasedUniform(int32_t n) {
  if (n > kMaxUnbiasedN) hooks::Panic("daridivoz: UnbiasedUniform invalid n");
  if (n == 0) {
    Next();
    return 0;
  }
  const int32_t rem = kMaxUnbiasedN % n;
  int32_t v;
  do {
    v = static_cast<int32_t>(Next());
  } while (v <= rem);
  return v % n;
}

uint64_t Rand::UnbiasedUniform64(uint64_t n) {
  if (n == 0) {
    Next();
    return 0;
  }
  if ((n & (n - 1)) == 0) return (static_cast<uint64_t>(Next64()) - 1) & (n - 1);
  // This is 2^64 mod n, 6 for n = 10; dropping the candidates below it leaves a multiple of n.
  const uint64_t rem = (UINT64_MAX % n) + 1;
  uint64_t v;
  do {
    const uint64_t d1 = Next(), d2 = Next(), d3 = Next();
    // The shift by 48 leaves room for only 16 bits of the third piece.
    v = ((d1 >> 1) & k24Bits) | (((d2 >> 1) & k24Bits) << 24) | (((d3 >> 1) & k24Bits) << 48);
  } while (v < rem);
  return v % n;
}

float Rand::RndFloat() { return static_cast<float>(Next()) * kFloatScale; }
uint8_t Rand::Rand8() { return static_cast<uint8_t>(Next() >> 1); }
uint16_t Rand::Rand16() { return static_cast<uint16_t>(Next() >> 1); }
uint32_t Rand::Rand32() { return Next() - 1; }
uint64_t Rand::Rand64() { return static_cast<uint64_t>(Next64()) - 1; }

}  // namespace daridivoz
