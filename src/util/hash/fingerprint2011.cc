// The fingerprint: MurmurHash64A up to 32 bytes, a two-lane routine for 33 to 64
// bytes and a chunked routine beyond, all finished by hash128To64.
#include "util/hash/fingerprint2011.h"

#include <bit>

#include "util/hash/little_endian.h"
#include "util/hash/murmur.h"

namespace fingerprint2011 {
namespace {

using hash::internal::Load64;

// Hash picks a routine by length, then mixes its result with the first and last words of the
// input. The routines for longer inputs read overlapping windows from both ends instead of padding
// a tail, so they rely on the length ranges that Hash selects for them. Nothing is kept between
// calls, and words are loaded little-endian, so the result does not depend on the host's byte
// order.
constexpr uint64_t kMul = 0xC6A4A7935BD1E995;
constexpr uint64_t kMurmurSeed = 0xEC9B9EE68CF8F8DD;
constexpr uint64_t kK1 = 0xA5B85C5E198ED849;
constexpr uint64_t kK2 = 0xC47B6E9E3A970ED3;
constexpr uint64_t kK3 = 0x8D58AC26AFE12E47;
constexpr size_t kShortMax = 32;
constexpr size_t kMediumMax = 64;
constexpr size_t kChunk = 64;

uint64_t shiftMix(uint64_t v) { return v ^ (v >> 47); }
uint64_t ror(uint64_t v, int n) { return std::rotr(v, n); }

// The arguments are not interchangeable: hi enters again in the second step.
uint64_t hash128To64(uint64_t hi, uint64_t lo) {
  uint64_t x = shiftMix((lo ^ hi) * kMul);
  uint64_t y = shiftMix((hi ^ x) * kMul);
  return y * kMul;
}

struct Pair {
  uint64_t first;
  uint64_t second;
};

Pair weak32(const char* p, uint64_t a, uint64_t b) {
  const uint64_t w = Load64(p), x = Load64(p + 8), y = Load64(p + 16), z = Load64(p + 24);
  a += w;
  b = ror(b + a + z, 51);
  // c keeps the sum before the two middle words are added, so the second result depends on both
  // stages.
  const uint64_t c = a;
  a += x;
  a += y;
  b += ror(a, 23);
  return {a + z, b + c};
}

// Needs n from 33 to 64. The first half mixes bytes 0 to 31 and the second the last 32 bytes; at
// 64 they just meet, and at 33 they overlap in 31 bytes.
uint64_t hash33(const char* s, uint64_t n) {
  auto F = [s](uint64_t k) { return Load64(s + k); };
  uint64_t z = F(24);
  uint64_t a = F(0) + (n + F(n - 16)) * kK1;
  uint64_t b = ror(a + z, 52);
  uint64_t c = ror(a, 37);
  a += F(8);
  c += ror(a, 7);
  a += F(16);
  const uint64_t vf = a + z;
  const uint64_t vs = b + ror(a, 31) + c;

  a = F(16) + F(n - 32);
  z = F(n - 8);
  b = ror(a + z, 52);
  c = ror(a, 37);
  a += F(n - 24);
  c += ror(a, 7);
  a += F(n - 16);
  const uint64_t wf = a + z;
  const uint64_t ws = b + ror(a, 31) + c;

  const uint64_t r = shiftMix((vf + ws) * kK2 + (wf + vs) * kK1);
  return shiftMix(r * kK1 + vs) * kK2;
}

uint64_t hash65(const char* s, uint64_t n) {
  auto F = [s](uint64_t k) { return Load64(s + k); };
  const uint64_t p = F(n - 16) ^ kK3;
  const uint64_t q = F(n - 56) ^ kK1;
  // The last 64 bytes seed the state here, so the loop below can leave its remainder unread.
  Pair v = weak32(s + n - 64, n, p);
  Pair w = weak32(s + n - 32, n * kK3, kK1);
  uint64_t z = shiftMix(v.second) * kK3 + q;
  uint64_t x = ror(F(0) + z, 39) * kK3;
  uint64_t y = ror(p, 33) * kK3;

  const char* c = s;
  // Starting from n - 1 gives (n - 1) / 64 chunks and leaves 1 to 64 bytes. For n = 200 that is 3
  // chunks with 8 bytes left.
  for (uint64_t counter = n - 1; counter >= kChunk; counter -= kChunk, c += kChunk) {
    // The new values get their own names because each formula must read the state of the previous
    // round.
    const uint64_t x2 = (ror(x + y + v.first + Load64(c + 16), 37) * kK3) ^ w.second;
    const uint64_t y2 = (ror(y + v.second + Load64(c + 48), 42) * kK3) ^ v.first;
    const uint64_t z2 = ror(z ^ w.first, 33);
    const Pair v2 = weak32(c, v.second * kK3, x2 + w.first);
    const Pair w2 = weak32(c + 32, z2 + w.second, y2);
    v = v2;
    w = w2;
    x = z2;
    z = x2;
    y = y2;
  }
  return hash128To64(hash128To64(v.first, w.first) + shiftMix(y) * kK3 + z,
                     hash128To64(v.second, w.second) + x);
}

}  // namespace

uint64_t Hash(std::string_view bytes) {
  const char* s = bytes.data();
  const uint64_t n = bytes.size();
  uint64_t h;
  if (n <= kShortMax) {
    h = murmur::Hash64WithSeed(bytes, kMurmurSeed);
  } else if (n <= kMediumMax) {
    h = hash33(s, n);
  } else {
    h = hash65(s, n);
  }
  const uint64_t u = n >= 8 ? Load64(s) : kK1;
  // At 8 bytes the last word would equal the first, so the constant stands in; at 9 it covers
  // bytes 1 to 8.
  const uint64_t v = n >= 9 ? Load64(s + n - 8) : kK1;
  h = hash128To64(h + v, u);
  // 0 and 1 are reserved by callers: they become 2^64 - 2 and 2^64 - 1.
  if (h < 2) h -= 2;
  return h;
}

}  // namespace fingerprint2011
