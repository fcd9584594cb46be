// Reference vectors and tail-branch checks of the hashes and the fingerprint.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "util/hash/fingerprint2011.h"
#include "util/hash/hash.h"
#include "util/hash/murmur.h"

namespace {

// P(n): bytes (7i + 3) mod 256; Q(n): bytes 0x80 + (37i mod 128).
std::string P(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((7 * i + 3) % 256);
  return s;
}
std::string Q(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(0x80 + (37 * i) % 128);
  return s;
}

TEST(HashTest, ReferenceVectors) {
  EXPECT_EQ(hash::Hash32BytesWithSeed("abc", 0), 0x251E4793u);
  EXPECT_EQ(hash::Hash32BytesWithSeed("", 0), 0xBD49D10Du);
  EXPECT_EQ(hash::HashTo32("abc"), 0xDB359020u);
  EXPECT_EQ(hash::Hash64BytesWithSeed("abc", 0), 0x7FDD80629C57FD61u);
  EXPECT_EQ(hash::Hash64BytesWithSeed("abc", 0x1234567890ABCDEF), 0x688955DF41A4AF94u);
  EXPECT_EQ(hash::HashUInt32To32(0), 0x55AC0954u);
  EXPECT_EQ(hash::HashUInt32To32(1), 0x60846DBBu);
  EXPECT_EQ(murmur::Hash64WithSeed("abc", 0xEC9B9EE68CF8F8DD), 0x41F12A5A45F0AC07u);
  EXPECT_EQ(hash::Hash32BytesWithSeed(Q(13), 0), 0xE4BD2BA8u);
}

TEST(HashTest, EmptyInputIsOneMixOfTheInitialWords) {
  for (uint32_t seed : {0u, 1u, 0xDEADBEEFu}) {
    uint32_t a = 0x9E3779B9, b = 0x9E3779B9, c = seed;
    hash::mix32(a, b, c);
    EXPECT_EQ(hash::Hash32BytesWithSeed("", seed), c);
  }
}

// A whole word 80 00 00 00 adds 0xFFFFFF80 (signed); the same byte alone in a
// short tail adds 0x80 (unsigned).
TEST(HashTest, WholeWordsAreReadSignedAndShortTailsUnsigned) {
  const std::string word("\x80\x00\x00\x00", 4);
  uint32_t a = 0x9E3779B9 + 0xFFFFFF80u, b = 0x9E3779B9, c = 4;
  hash::mix32(a, b, c);
  EXPECT_EQ(hash::Hash32BytesWithSeed(word, 0), c);

  a = 0x9E3779B9 + 0x80u, b = 0x9E3779B9, c = 1;
  hash::mix32(a, b, c);
  EXPECT_EQ(hash::Hash32BytesWithSeed("\x80", 0), c);
}

// Every tail branch must depend on every byte it covers: flipping any byte
// changes the hash.
TEST(HashTest, EveryTailByteCounts) {
  for (size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 17, 23, 24, 25}) {
    const std::string base = P(n);
    for (size_t i = 0; i < n; ++i) {
      std::string changed = base;
      changed[i] ^= 0x01;
      EXPECT_NE(hash::Hash32BytesWithSeed(base, 7), hash::Hash32BytesWithSeed(changed, 7)) << n << " " << i;
      EXPECT_NE(hash::Hash64BytesWithSeed(base, 7), hash::Hash64BytesWithSeed(changed, 7)) << n << " " << i;
    }
  }
}

TEST(HashTest, NumHashesMatchTheirDefinitions) {
  uint64_t a = 42, b = 0xE08C1D668B756F82, c = 0x2B992DDFA23249D6;
  hash::mix64(a, b, c);
  EXPECT_EQ(hash::FingerprintUint64(42), c);
  EXPECT_EQ(hash::HashUInt32To32(77), hash::Hash32NumWithSeed(77, 0x12B9B0A1));
}

TEST(FingerprintTest, ReferenceVectors) {
  EXPECT_EQ(fingerprint2011::Hash("abc"), 0x004F3187E3175983u);
  EXPECT_EQ(fingerprint2011::Hash(""), 0x23AD7C904AA665E3u);
  EXPECT_EQ(fingerprint2011::Hash(P(33)), 0xE42F7DE7CF0D2959u);
  EXPECT_EQ(fingerprint2011::Hash(P(65)), 0x809C9E0EAE2FB938u);
  EXPECT_EQ(fingerprint2011::Hash(P(129)), 0x76C49FA8A3AC5221u);
}

// Lengths around the algorithm switches (32/33, 64/65) and the chunk count
// (128 one chunk, 129 two) all give distinct values and never 0 or 1.
TEST(FingerprintTest, BoundaryLengthsAreDistinct) {
  std::set<uint64_t> seen;
  for (size_t n : {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 127, 128, 129, 200}) {
    const uint64_t h = fingerprint2011::Hash(P(n));
    EXPECT_GT(h, 1u) << n;
    EXPECT_TRUE(seen.insert(h).second) << n;
  }
}

}  // namespace
