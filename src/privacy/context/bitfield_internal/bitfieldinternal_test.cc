// The operations on bare string pairs, byte strings written in hex.
#include "privacy/context/bitfield_internal/bitfieldinternal.h"

#include <gtest/gtest.h>

#include <string>

#include "security/credentials/proto/wire_testing.h"

namespace bitfieldinternal {
namespace {

using security::wire_testing::Bytes;
using security::wire_testing::Hex;

// A wanted {} means "not given", which differs from {false, true}, a bit that is given as false.
// The rows cover each way a bit can be missing as well as both given values.
TEST(Bitfield, ReadTable) {
  const struct {
    const char* name;
    const char* set;
    const char* value;
    int index;
    Bit want;
  } cases[] = {
      {"set bit 0, value bit 1", "00", "01", 0, {}},
      {"beyond the set string", "01", "01 01", 8, {}},
      {"beyond the value string", "00 04", "00", 10, {}},
      {"beyond both", "", "", 3, {}},
      {"negative index", "FF", "FF", -1, {}},
      {"bit 10 true", "00 04", "00 04", 10, {true, true}},
      {"bit 10 false", "00 04", "00 00", 10, {false, true}},
      {"bit 0 of a longer value", "01", "01 FF", 0, {true, true}},
      {"bit 7", "80", "80", 7, {true, true}},
  };
  for (const auto& c : cases) {
    // The strings made by Bytes live until the end of this statement, long enough for the views
    // taken of them; the returned Bit holds no view.
    const Bit got = Bitfield(Bytes(c.set), Bytes(c.value), c.index);
    EXPECT_EQ(got, c.want) << c.name << ": got (" << got.value << ", " << got.ok << ")";
  }
}

// A set or clear on a pair, with the pair expected afterwards.
struct Change {
  const char* name;
  const char* set;
  const char* value;
  int index;
  const char* wantSet;
  const char* wantValue;
};

// In the neighbours row, bit 9 is byte 1 under mask 02: the set byte 0F already has it, and the
// value byte goes from 5A to 58.
TEST(Bitfield, SetTable) {
  const struct {
    Change change;
    bool value;
  } cases[] = {
      {{"bit 10 true on empty strings", "", "", 10, "00 04", "00 04"}, true},
      {{"bit 10 false on empty strings", "", "", 10, "00 04", "00 00"}, false},
      {{"bit 3 false keeps the set bit", "08", "08", 3, "08", "00"}, false},
      {{"only the short value string grows", "01 00", "", 0, "01 00", "01"}, true},
      {{"only the short set string grows", "", "00 00", 0, "01", "01 00"}, true},
      {{"neighbours stay", "F0 0F", "A5 5A", 9, "F0 0F", "A5 58"}, false},
      {{"negative index", "01", "01", -1, "01", "01"}, true},
  };
  for (const auto& c : cases) {
    std::string set = Bytes(c.change.set), value = Bytes(c.change.value);
    SetBitfield(set, value, c.change.index, c.value);
    // The expected text goes through Bytes and Hex too, so both sides have the same spelling and a
    // mismatch prints as readable hex.
    EXPECT_EQ(Hex(set), Hex(Bytes(c.change.wantSet))) << c.change.name;
    EXPECT_EQ(Hex(value), Hex(Bytes(c.change.wantValue))) << c.change.name;
  }
}

// In the row within both strings, bit 1 has mask 02, so FF becomes FD in each first byte while the
// second bytes stay. In the first row the value string ends before byte 1, and so the set bit 04
// survives.
TEST(Bitfield, ClearTable) {
  const Change cases[] = {
      {"byte beyond the shorter string", "00 04", "00", 10, "00 04", "00"},
      {"byte beyond both", "01", "01", 16, "01", "01"},
      {"within both, neighbours stay", "FF 07", "FF 05", 1, "FD 07", "FD 05"},
      {"bit not set", "00", "00", 2, "00", "00"},
      {"negative index", "FF", "FF", -3, "FF", "FF"},
  };
  for (const Change& c : cases) {
    std::string set = Bytes(c.set), value = Bytes(c.value);
    ClearBitfield(set, value, c.index);
    EXPECT_EQ(Hex(set), Hex(Bytes(c.wantSet))) << c.name;
    EXPECT_EQ(Hex(value), Hex(Bytes(c.wantValue))) << c.name;
  }
}

// A merge of a source pair into a destination pair under a mask.
struct Merge {
  const char* name;
  const char* srcSet;
  const char* srcValue;
  const char* destSet;
  const char* destValue;
  const char* mask;
  const char* wantSet;
  const char* wantValue;
};

// In the stray-bit rows the destination value has bit 02 that its set string does not give:
// unmasked, the first byte becomes 01 and the bit is lost, while mask 02 keeps it and gives 03. In
// the row with the long mask, the mask outweighs even a false given by the source, so 01 stays;
// byte 1 lies past the source and is left alone.
const Merge kMerges[] = {
    {"the example, with the mask", "05", "01", "06", "06", "04", "07", "07"},
    {"the example, without the mask", "05", "01", "06", "06", "", "07", "03"},
    {"stray destination bit cleared within n, kept beyond", "01", "01", "00 00", "02 02", "", "01 00", "01 02"},
    {"stray destination bit kept under the mask", "01", "01", "00", "02", "02", "01", "03"},
    // The source's value string is shorter than its set string: byte 1 is
    // newly given by the set string, yet keeps the destination's stale value.
    {"short source value leaves later bytes", "01 01", "01", "00", "00 01", "", "01 01", "01 01"},
    {"mask longer than the strings", "01", "00", "01", "01 80", "FF FF FF", "01", "01 80"},
    {"destination grows to the source", "00 01", "00 01", "", "", "", "00 01", "00 01"},
    {"empty source", "", "", "03", "01", "", "03", "01"},
};

TEST(Bitfield, MergeTable) {
  for (const Merge& c : kMerges) {
    // The destination strings need names because the merge changes them in place; the source
    // strings can be temporaries.
    std::string set = Bytes(c.destSet), value = Bytes(c.destValue);
    MergeBitfieldWithLogicalOrMask(Bytes(c.srcSet), Bytes(c.srcValue), set, value, Bytes(c.mask));
    EXPECT_EQ(Hex(set), Hex(Bytes(c.wantSet))) << c.name;
    EXPECT_EQ(Hex(value), Hex(Bytes(c.wantValue))) << c.name;
  }
}

TEST(Bitfield, MergeOfAPairIntoItselfKeepsIt) {
  std::string set = Bytes("05 01"), value = Bytes("01 01");
  // The views point into the very strings being rewritten, which works because the merge copies
  // its inputs first. The pair survives since each value bit here is also set; a stray one, such
  // as set 01 with value 02, would be dropped under an empty mask.
  MergeBitfieldWithLogicalOrMask(set, value, set, value, "");
  EXPECT_EQ(Hex(set), "05 01");
  EXPECT_EQ(Hex(value), "01 01");
}

}  // namespace
}  // namespace bitfieldinternal
