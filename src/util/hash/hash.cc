// The lookup2-style 32-bit hash (with signed whole-word reads) and the
// lookup8-style 64-bit hash.
#include "util/hash/hash.h"

#include "core/component.h"
#include "util/hash/little_endian.h"

namespace hash {
namespace {

using internal::Byte;
using internal::Load32;
using internal::Load64;

// The byte hashes add input to three words, a, b and c, and mix them after each full block of 12
// or 24 bytes. The seed starts in c, which also takes the total length and is returned after a
// last mix of the tail. The number hashes put the value straight into a and mix once. All
// arithmetic is unsigned and wraps.
constexpr uint32_t kGolden32 = 0x9E3779B9;
constexpr uint32_t kSeed32 = 0x12B9B0A1;
constexpr uint64_t kGolden64 = 0xE08C1D668B756F82;
constexpr uint64_t kFingerprintSeed64 = 0x2B992DDFA23249D6;
constexpr uint32_t kNeverReturned32 = 0xFFFFFFFF;

// A 4-byte word read as the sum of its bytes taken as signed 8-bit values.
uint32_t SignedWord(const char* p) {
  const uint32_t w = Load32(p);
  // Bit 7 of each byte moves to the lowest bit of the next one, which subtracts 256 at that byte's
  // scale: 0x00000080 becomes 0xFFFFFF80. For the top byte this falls outside 32 bits, so the mask
  // omits it.
  return w - ((w << 1) & 0x01010100);
}

// 0xFFFFFFFF and 0xFFFFFFFE therefore share one result.
uint32_t AvoidAllOnes(uint32_t h) { return h == kNeverReturned32 ? kNeverReturned32 - 1 : h; }

}  // namespace

// Each line changes one word using the other two as they stand, so the order of the steps is part
// of the result. Each step can be undone, so different triples stay different.
void mix32(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= b; a -= c; a ^= c >> 13;
  b -= c; b -= a; b ^= a << 8;
  c -= a; c -= b; c ^= b >> 13;
  a -= b; a -= c; a ^= c >> 12;
  b -= c; b -= a; b ^= a << 16;
  c -= a; c -= b; c ^= b >> 5;
  a -= b; a -= c; a ^= c >> 3;
  b -= c; b -= a; b ^= a << 10;
  c -= a; c -= b; c ^= b >> 15;
}

void mix64(uint64_t& a, uint64_t& b, uint64_t& c) {
  a -= b; a -= c; a ^= c >> 43;
  b -= c; b -= a; b ^= a << 9;
  c -= a; c -= b; c ^= b >> 8;
  a -= b; a -= c; a ^= c >> 38;
  b -= c; b -= a; b ^= a << 23;
  c -= a; c -= b; c ^= b >> 5;
  a -= b; a -= c; a ^= c >> 35;
  b -= c; b -= a; b ^= a << 49;
  c -= a; c -= b; c ^= b >> 11;
  a -= b; a -= c; a ^= c >> 12;
  b -= c; b -= a; b ^= a << 18;
  c -= a; c -= b; c ^= b >> 22;
}

uint32_t Hash32BytesWithSeed(std::string_view bytes, uint32_t seed) {
  uint32_t a = kGolden32, b = kGolden32, c = seed;
  const char* p = bytes.data();
  size_t r = bytes.size();
  for (; r >= 12; r -= 12, p += 12) {
    a += SignedWord(p);
    b += SignedWord(p + 4);
    c += SignedWord(p + 8);
    mix32(a, b, c);
  }
  // The full length goes in, not the remainder, so inputs that differ only in trailing zero bytes
  // still reach the mix with different words.
  c += static_cast<uint32_t>(bytes.size());
  // Tail bytes read singly are unsigned; the lowest byte of c belongs to the length.
  if (r >= 9) {
    if (r == 11) c += Byte(p, 10) << 24;
    if (r >= 10) c += Byte(p, 9) << 16;
    c += Byte(p, 8) << 8;
    b += SignedWord(p + 4);
    a += SignedWord(p);
  } else if (r == 8) {
    b += SignedWord(p + 4);
    a += SignedWord(p);
  } else if (r >= 5) {
    // With 6 bytes left, a takes bytes 0 to 3 as a signed word and b takes byte 4 plus byte 5
    // shifted by 8.
    if (r == 7) b += Byte(p, 6) << 16;
    if (r >= 6) b += Byte(p, 5) << 8;
    b += Byte(p, 4);
    a += SignedWord(p);
  } else if (r == 4) {
    a += SignedWord(p);
  } else if (r >= 1) {
    if (r == 3) a += Byte(p, 2) << 16;
    if (r >= 2) a += Byte(p, 1) << 8;
    a += Byte(p, 0);
  }
  // This runs even with no tail left, so a 12-byte input is mixed twice.
  mix32(a, b, c);
  return c;
}

uint32_t HashTo32(std::string_view bytes) { return AvoidAllOnes(Hash32BytesWithSeed(bytes, kSeed32)); }

uint32_t Hash32NumWithSeed(uint32_t x, uint32_t seed) {
  // x replaces the golden constant and no length is added, so this differs from hashing the four
  // bytes of x.
  uint32_t a = x, b = kGolden32, c = seed;
  mix32(a, b, c);
  return c;
}

uint32_t HashUInt32To32(uint32_t x) { return AvoidAllOnes(Hash32NumWithSeed(x, kSeed32)); }

uint64_t Hash64BytesWithSeed(std::string_view bytes, uint64_t seed) {
  uint64_t a = kGolden64, b = kGolden64, c = seed;
  const char* p = bytes.data();
  size_t r = bytes.size();
  for (; r >= 24; r -= 24, p += 24) {
    a += Load64(p);
    b += Load64(p + 8);
    c += Load64(p + 16);
    mix64(a, b, c);
  }
  c += bytes.size();
  if (r >= 17) {
    // Byte 16 starts at bit 8, above the low byte where the length goes; byte 22, the last
    // possible, reaches bit 56.
    for (size_t i = 0; 16 + i < r; ++i) c += uint64_t{Byte(p, 16 + i)} << (8 * (i + 1));
    b += Load64(p + 8);
    a += Load64(p);
  } else if (r == 16) {
    b += Load64(p + 8);
    a += Load64(p);
  } else if (r >= 9) {
    for (size_t i = 0; 8 + i < r; ++i) b += uint64_t{Byte(p, 8 + i)} << (8 * i);
    a += Load64(p);
  } else if (r == 8) {
    a += Load64(p);
  } else {
    for (size_t i = 0; i < r; ++i) a += uint64_t{Byte(p, i)} << (8 * i);
  }
  mix64(a, b, c);
  return c;
}

uint64_t Hash64NumWithSeed(uint64_t x, uint64_t seed) {
  uint64_t a = x, b = kGolden64, c = seed;
  mix64(a, b, c);
  return c;
}

uint64_t FingerprintUint64(uint64_t x) { return Hash64NumWithSeed(x, kFingerprintSeed64); }

void InitHash() {
  PRENDIX_COMPONENT_INIT("util/hash") {};
}

}  // namespace hash
