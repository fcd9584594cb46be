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

// Exact values over every tail length of the three byte hashes (and a few
// whole blocks), from bytes with the high bit set so that a word read unsigned
// where it must be signed, or a tail byte put in the wrong place, shows.
TEST(HashTest, ValuesOverEveryTailLength) {
  const struct {
    size_t n;
    uint32_t h32;
    uint64_t h64;
    uint64_t murmur;
  } cases[] = {
      {1, 0xC23FDDBDu, 0x8C0FE87377FF39A5u, 0x7B8300B04CFB7E5Fu},
      {2, 0x0C8ED26Eu, 0xF022E7AD2E50FFEEu, 0xEF2CD14B659DA314u},
      {3, 0xE1217DDBu, 0x1E97269DC2121B01u, 0x1F916CD8E76DAAF6u},
      {4, 0xFF19DCF1u, 0x6A0C186F0A397324u, 0x95B15F7B8CD6FF88u},
      {5, 0x2677DAA6u, 0x6FECDC0A51539AC6u, 0xA677338DEF2F8CE4u},
      {6, 0xE064D9BFu, 0x16FF59C6B1FA38BDu, 0x097D8E48C6C90B57u},
      {7, 0x524E4363u, 0x282A74BB53C7C52Eu, 0xCE43D40D69AFC204u},
      {8, 0xD88D37CBu, 0x83BD40913CA9F9C3u, 0xAF4B8B278F7147CFu},
      {9, 0x34B79007u, 0x123312703339793Fu, 0x2D769D87E2CC9E5Du},
      {10, 0x6EEFB153u, 0xBA2B94F0618BFC0Fu, 0x93FAF16F1D76814Cu},
      {11, 0xDD7E86F1u, 0xC9EC6E70449FABB5u, 0x7B9E3BFA2C553253u},
      {12, 0x0724BE0Du, 0x6093E91B6F7183A9u, 0xC46F4BF38D15530Du},
      {13, 0x76A163EBu, 0xB5F51AFC690795DEu, 0x71715AD3384D3E6Eu},
      {16, 0x9DF3AE7Eu, 0xE0046B52C052324Au, 0x5C0C351F8F91457Au},
      {17, 0xEA768CCCu, 0x1D79BB10A4668B24u, 0x04CCB853A33BDA3Fu},
      {23, 0x640602F6u, 0xF3AFB8FD948D2A19u, 0x7376D90A161B3C0Du},
      {24, 0x5B6C257Bu, 0x94711BA0D917EFB9u, 0xDCEEA718DA06CF9Eu},
      {25, 0x5661B86Cu, 0xABE3CB6F3FCA0205u, 0x056CE19FD580C4ACu},
      {48, 0xC7E9C618u, 0xA764B7895DC952BDu, 0xB6005640360D397Bu},
  };
  for (const auto& c : cases) {
    const std::string s = Q(c.n);
    EXPECT_EQ(hash::Hash32BytesWithSeed(s, 7), c.h32) << c.n;
    EXPECT_EQ(hash::Hash64BytesWithSeed(s, 7), c.h64) << c.n;
    EXPECT_EQ(murmur::Hash64WithSeed(s, 7), c.murmur) << c.n;
  }
}

// These four bytes hash to 0xFFFFFFFF with the record seed; the framing check
// never takes that value.
TEST(HashTest, HashTo32NeverGivesAllOnes) {
  const std::string s("\x2d\x62\xb2\x4c", 4);
  EXPECT_EQ(hash::Hash32BytesWithSeed(s, 0x12B9B0A1), 0xFFFFFFFFu);
  EXPECT_EQ(hash::HashTo32(s), 0xFFFFFFFEu);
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
  // Around the first and last words that enter the final mix (8 and 9 bytes),
  // the routine switches and the chunk count.
  const struct {
    size_t n;
    uint64_t want;
  } cases[] = {
      {7, 0xF3DAE44F6D01E3D6u},
      {8, 0xD4BF9259B86B934Fu},
      {9, 0x80713DAAC3808CCEu},
      {16, 0x51CEF3AAF3AE97C2u},
      {31, 0xC3880CCB27D78AC7u},
      {32, 0x29862A2F2E0D370Fu},
      {64, 0xDC74C4112B5C8AE0u},
      {128, 0x908E4364A4739BC7u},
      {200, 0x2C88ACD4C549829Au},
  };
  for (const auto& c : cases) EXPECT_EQ(fingerprint2011::Hash(P(c.n)), c.want) << c.n;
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
