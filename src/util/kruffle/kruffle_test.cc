// Decoder cases: the reference buffer, each command shape, literal tables and
// every corrupt-input rule, built with a small bit writer.
#include "util/kruffle/kruffle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kruffle {
namespace {

// Writes bits most-significant first into little-endian 64-bit words.
class BitWriter {
 public:
  BitWriter& Put(uint64_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ % 64 == 0) words_.push_back(0);
      words_.back() |= ((value >> i) & 1) << (63 - used_ % 64);
      ++used_;
    }
    return *this;
  }
  // The words as bytes; at least one word.
  std::string Bytes() const {
    std::vector<uint64_t> words = words_.empty() ? std::vector<uint64_t>{0} : words_;
    std::string out;
    for (uint64_t w : words) {
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(w >> (8 * i)));
    }
    return out;
  }

 private:
  std::vector<uint64_t> words_;
  int used_ = 0;
};

BitWriter& Literal(BitWriter& w, uint32_t run) {  // runs of 1 to 53
  const uint32_t v = run - 1;
  return w.Put(v >> 5, 3).Put(v & 31, 5);
}

std::string Header(uint32_t length) {
  std::string h(1, '\x04');
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(length >> (8 * i)));
  return h;
}

std::string Block(uint16_t count, const BitWriter& commands, uint32_t mask, const std::string& rest) {
  std::string b{static_cast<char>(count), static_cast<char>(count >> 8)};
  b += commands.Bytes();
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<char>(mask >> (8 * i)));
  return b + rest;
}

struct Decoded {
  std::string bytes;
  core::Error error;
};

Decoded Expand(const std::string& src, size_t dstSize) {
  std::string dst(dstSize, '\xEE');
  DecompressResult r = Decompress(dst, src);
  dst.resize(r.written);
  return {dst, r.error};
}

TEST(KruffleTest, ReferenceBuffer) {
  const std::string src("\x01\x09\x02\x00\x00\x00\x00\x00\x00\x04\x50\x02\x00\x00\x00\x00\x61\x62\x63", 19);
  Decoded d = Expand(src, 9);
  EXPECT_TRUE(d.error.ok()) << d.error.Message();
  EXPECT_EQ(d.bytes, "abcabcabc");
}

TEST(KruffleTest, CorruptInputs) {
  BitWriter farCopy;
  Literal(farCopy, 1).Put(2, 3).Put(0, 2).Put(1, 10);  // distance 2 after 1 byte
  BitWriter shortRun;
  Literal(shortRun, 3);
  struct Case {
    const char* name;
    std::string src;
    size_t dst;
  } cases[] = {
      {"empty", "", 10},
      {"length field of 5 bytes", std::string("\x05\x01\x00\x00\x00\x00", 6), 10},
      {"truncated length field", std::string("\x02\x01", 2), 10},
      {"length 2^31", std::string("\x04\x00\x00\x00\x80", 5), 10},
      {"block under 10 bytes", Header(0) + std::string(9, '\0'), 0},
      {"mask beyond the input", Header(0) + std::string(10, '\0'), 0},
      {"command stream runs out", Header(4) + Block(20, BitWriter(), 0, ""), 4},
      {"copy beyond the output", Header(2) + Block(2, farCopy, 0, "x"), 2},
      {"raw literals beyond the input", Header(3) + Block(1, shortRun, 0, "ab"), 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Expand(c.src, c.dst).error, ErrCorrupt()) << c.name;
  }
  EXPECT_EQ(ErrCorrupt().Message(), "kruffle: corrupt input");
}

TEST(KruffleTest, EmptyStreamsAndZeroCommandBlocks) {
  Decoded d = Expand(std::string(1, '\0'), 0);
  EXPECT_TRUE(d.error.ok());
  EXPECT_EQ(d.bytes, "");

  // A count of 0 still consumes one command word: two such blocks back to back.
  const std::string empty = Block(0, BitWriter(), 0, "");
  ASSERT_EQ(empty.size(), 14u);
  d = Expand(Header(0) + empty + empty, 0);
  EXPECT_TRUE(d.error.ok()) << d.error.Message();
}

TEST(KruffleTest, OverlappingCopyRepeatsBytes) {
  BitWriter w;
  Literal(w, 1).Put(5, 3).Put(10 - 8, 3).Put(0, 10);  // copy length 10, distance 1
  Decoded d = Expand(Header(11) + Block(2, w, 0, "q"), 11);
  EXPECT_TRUE(d.error.ok()) << d.error.Message();
  EXPECT_EQ(d.bytes, std::string(11, 'q'));
}

TEST(KruffleTest, EveryCopyShapeAndLongRuns) {
  // A long run of 100 raw bytes, then one copy of each code.
  std::string literals;
  for (int i = 0; i < 100; ++i) literals.push_back(static_cast<char>(i));
  BitWriter w;
  w.Put(1, 3).Put(54 - 32, 5).Put(99, 7);  // v = 54: seven more bits hold 99
  std::string expect = literals;
  struct Copy {
    uint32_t c, lengthBits, lengthValue, distanceBits, distance;
  } copies[] = {{2, 2, 3, 10, 100}, {3, 2, 0, 13, 50}, {4, 2, 1, 16, 7},
                {5, 3, 7, 10, 1},   {6, 3, 2, 16, 99}, {7, 6, 63, 16, 30}};
  const uint32_t base[8] = {0, 0, 4, 4, 4, 8, 8, 4};
  for (const Copy& c : copies) {
    w.Put(c.c, 3).Put(c.lengthValue, c.lengthBits).Put(c.distance - 1, c.distanceBits);
    const size_t length = c.lengthValue + base[c.c];
    for (size_t i = 0; i < length; ++i) expect.push_back(expect[expect.size() - c.distance]);
  }
  Decoded d = Expand(Header(static_cast<uint32_t>(expect.size())) + Block(7, w, 0, literals), expect.size());
  EXPECT_TRUE(d.error.ok()) << d.error.Message();
  EXPECT_EQ(d.bytes, expect);
}

// Literal run codes at the edges of their forms: v below 53 holds the length
// minus one; from 53 on, v - 47 more bits (6 to 16) hold it.
TEST(KruffleTest, LiteralRunForms) {
  const struct {
    uint32_t v;
    int extraBits;
    uint32_t extra;
    size_t run;
  } cases[] = {
      {0, 0, 0, 1}, {52, 0, 0, 53}, {53, 6, 0, 1}, {53, 6, 63, 64}, {54, 7, 127, 128}, {62, 15, 1000, 1001},
      {63, 16, 65535, 65536},
  };
  for (const auto& c : cases) {
    BitWriter w;
    w.Put(c.v >> 5, 3).Put(c.v & 31, 5).Put(c.extra, c.extraBits);
    std::string literals;
    for (size_t i = 0; i < c.run; ++i) literals.push_back(static_cast<char>('a' + i % 26));
    Decoded d = Expand(Header(static_cast<uint32_t>(c.run)) + Block(1, w, 0, literals), c.run);
    EXPECT_TRUE(d.error.ok()) << c.v << ": " << d.error.Message();
    EXPECT_EQ(d.bytes, literals) << c.v;
  }
}

// A corrupt block reports the bytes already written before the damage.
TEST(KruffleTest, CorruptInputKeepsTheCountWritten) {
  BitWriter w;
  Literal(w, 3).Put(2, 3).Put(0, 2).Put(3, 10);  // then a copy from 4 bytes back
  Decoded d = Expand(Header(7) + Block(2, w, 0, "abc"), 7);
  EXPECT_EQ(d.error, ErrCorrupt());
  EXPECT_EQ(d.bytes, "abc");
}

TEST(KruffleTest, TooLittleSpace) {
  Decoded d = Expand(Header(5), 4);
  EXPECT_EQ(d.error.Message(), "kruffle: too little space to decompress: want 5 have 4");
  EXPECT_EQ(d.bytes.size(), 0u);
}

// The length field alone, as a caller sizes its destination from it.
TEST(KruffleTest, AnnouncedLength) {
  const struct {
    std::string src;
    std::optional<uint64_t> want;
  } kCases[] = {
      {std::string("\x01\x09\x02", 3), 9},
      {std::string(1, '\0'), 0},
      {Header(0x7FFFFFFF), 0x7FFFFFFF},
      {std::string("\x04\x00\x00\x00\x80", 5), std::nullopt},
      {std::string("\x05\x01\x00\x00\x00\x00", 6), std::nullopt},
      {std::string("\x02\x01", 2), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(AnnouncedLength(c.src), c.want) << c.src.size();
}

// Mend: a stream that yields fewer or more bytes than it announces is corrupt
// rather than a silent short or overlong result.
TEST(KruffleTest, OutputMustMatchTheAnnouncedLength) {
  BitWriter three;
  Literal(three, 3);
  EXPECT_EQ(Expand(Header(4) + Block(1, three, 0, "abc"), 4).error, ErrCorrupt()) << "fewer";
  EXPECT_EQ(Expand(Header(2) + Block(1, three, 0, "abc"), 10).error, ErrCorrupt()) << "more";
  EXPECT_TRUE(Expand(Header(3) + Block(1, three, 0, "abc"), 10).error.ok());
}

// Literal tables: symbols 0x20..0x7F (mask bits 27..24 ... 20), the first 32 in
// the 6-bit table.
struct Tables {
  uint32_t mask = 0;
  std::string bytes;
};

Tables MakeTables(int symbols, int sixCount) {
  Tables t;
  std::string marks;
  for (int v = 0x20; v < 0x20 + symbols; v += 8) {
    const int group = v / 8;
    t.mask |= 1u << (31 - group);
    const int inGroup = std::min(8, 0x20 + symbols - v);
    marks.push_back(static_cast<char>(0xFF00 >> inGroup));
  }
  std::string split(12, '\0');
  for (int i = 0; i < sixCount; ++i) split[i / 8] |= static_cast<char>(0x80 >> (i % 8));
  t.bytes = marks + split;
  return t;
}

TEST(KruffleTest, CodedLiterals) {
  const Tables t = MakeTables(96, 32);
  BitWriter commands;
  Literal(commands, 5);
  BitWriter lits;
  lits.Put(0, 6);              // 6-bit table[0] = 0x20
  lits.Put(31, 6);             // 6-bit table[31] = 0x3F
  lits.Put(32, 6).Put(1, 2);   // 8-bit table[1] = 0x41
  lits.Put(63, 6).Put(15, 4);  // escape: 0xFF
  lits.Put(48, 6).Put(0, 4);   // escape: 0x00
  Decoded d = Expand(Header(5) + Block(1, commands, t.mask, t.bytes + lits.Bytes()), 5);
  EXPECT_TRUE(d.error.ok()) << d.error.Message();
  EXPECT_EQ(d.bytes, std::string("\x20\x3F\x41\xFF\x00", 5));
}

TEST(KruffleTest, MalformedLiteralTables) {
  BitWriter commands;
  Literal(commands, 1);
  const std::string lits = BitWriter().Put(0, 6).Bytes();
  struct Case {
    const char* name;
    Tables tables;
  } cases[] = {
      {"95 symbols", MakeTables(95, 32)},
      {"97 symbols", MakeTables(97, 32)},
      {"split 31/65", MakeTables(96, 31)},
      {"split 33/63", MakeTables(96, 33)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Expand(Header(1) + Block(1, commands, c.tables.mask, c.tables.bytes + lits), 1).error, ErrCorrupt())
        << c.name;
  }
  const Tables good = MakeTables(96, 32);
  EXPECT_EQ(Expand(Header(1) + Block(1, commands, good.mask, good.bytes + "short"), 1).error, ErrCorrupt())
      << "literal stream under one word";
  EXPECT_TRUE(Expand(Header(1) + Block(1, commands, good.mask, good.bytes + lits), 1).error.ok());
}

}  // namespace
}  // namespace kruffle
