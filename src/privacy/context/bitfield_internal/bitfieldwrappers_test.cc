// The request-attribute and default-configuration forms: presence marks,
// absent records, and the merge's cases over the byte rules.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "privacy/context/bitfield_internal/bitfieldprequestcontext.h"
#include "privacy/context/bitfield_internal/bitfieldprivacycontextdefaultconfig.h"
#include "privacy/context/proto/privacy_context_bitfield.pb.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/ptoken/public/core/request_context.pb.h"
#include "security/credentials/proto/wire_testing.h"

namespace {

using bitfieldinternal::Bit;
using privacy::context::PrivacyContextDefaultConfig;
using ptoken::PRequestContext;
using security::wire_testing::Bytes;
using security::wire_testing::Hex;

// A null argument leaves that field absent rather than empty, so a case can tell a record that
// lacks a string from one whose string is present.
std::unique_ptr<PRequestContext> pair(const char* set, const char* value) {
  auto prc = std::make_unique<PRequestContext>();
  if (set != nullptr) prc->set_bitfield_set(Bytes(set));
  if (value != nullptr) prc->set_bitfield_value(Bytes(value));
  return prc;
}

TEST(BitfieldPRequestContext, SetsFlagsNineAndTwenty) {
  // Both strings start present and empty, and the write has to grow them. Flag 9 lives in byte 9 /
  // 8 = 1 at bit 9 % 8 = 1, which is mask 0x02, so each string becomes "00 02" with a zero byte
  // filled in before it.
  PRequestContext prc;
  prc.set_bitfield_set("");
  prc.set_bitfield_value("");
  EXPECT_EQ(bitfieldprequestcontext::SetBitfieldValue(&prc, 9, true), &prc);
  EXPECT_EQ(Hex(prc.bitfield_set()), "00 02");
  EXPECT_EQ(Hex(prc.bitfield_value()), "00 02");
  // Flag 20 would sit in byte 2, past the end of the two-byte strings. Reading there gives the
  // unset answer instead of failing.
  EXPECT_EQ(bitfieldinternal::Bitfield(prc.bitfield_set(), prc.bitfield_value(), 20), Bit{})
      << "flag 20 has no value";

  PRequestContext off;
  off.set_bitfield_set("");
  off.set_bitfield_value("");
  // Writing false still marks the flag as set. The value string also grows to two bytes, so both
  // strings reach the flag's byte even though no value bit is on.
  bitfieldprequestcontext::SetBitfieldValue(&off, 9, false);
  EXPECT_EQ(Hex(off.bitfield_set()), "00 02");
  EXPECT_EQ(Hex(off.bitfield_value()), "00 00");
}

TEST(BitfieldPRequestContext, AbsentRecordAndNegativeIndex) {
  EXPECT_EQ(bitfieldprequestcontext::SetBitfieldValue(nullptr, 9, true), nullptr);
  PRequestContext prc;
  // A negative index has no byte to write, yet the call still makes both fields present. The
  // record therefore changes from absent strings to empty ones.
  bitfieldprequestcontext::SetBitfieldValue(&prc, -1, true);
  EXPECT_TRUE(prc.has_bitfield_set());
  EXPECT_TRUE(prc.has_bitfield_value());
  EXPECT_EQ(prc.bitfield_set(), "");
  EXPECT_EQ(prc.bitfield_value(), "");
}

TEST(BitfieldPRequestContext, MergeWithoutASourceSetLeavesTheDestination) {
  // Two ways for the source to lack a set string: no record at all, and a record that has only a
  // value string. The merge treats them alike, and the lone value "01" goes nowhere.
  const std::unique_ptr<PRequestContext> sources[] = {nullptr, pair(nullptr, "01")};
  for (const auto& src : sources) {
    EXPECT_EQ(bitfieldprequestcontext::MergeWithLogicalOrMask(src.get(), nullptr, Bytes("FF")), nullptr);
    auto dest = pair("02", "02");
    // Taken before the move, so that the check below can show that the very same object comes back
    // and not an equal copy.
    PRequestContext* const before = dest.get();
    auto got = bitfieldprequestcontext::MergeWithLogicalOrMask(src.get(), std::move(dest), Bytes("FF"));
    ASSERT_EQ(got.get(), before);
    EXPECT_EQ(Hex(got->bitfield_set()), "02");
    EXPECT_EQ(Hex(got->bitfield_value()), "02");
  }
}

// Without a set string the destination's value bits have no meaning, so both of its strings are
// replaced, not combined. With no destination record at all, a new one is made.
TEST(BitfieldPRequestContext, DestinationWithoutASetTakesTheSourceAsItIs) {
  const auto src = pair("05", "01");
  auto made = bitfieldprequestcontext::MergeWithLogicalOrMask(src.get(), nullptr, Bytes("04"));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(Hex(made->bitfield_set()), "05");
  EXPECT_EQ(Hex(made->bitfield_value()), "01");

  // Had the mask been applied, "FF" or "04" would have carried bit 2 of the destination's 06 into
  // the value. The result stays 01 for each mask.
  for (const char* mask : {"", "FF", "04"}) {
    auto got = bitfieldprequestcontext::MergeWithLogicalOrMask(src.get(), pair(nullptr, "06"), Bytes(mask));
    EXPECT_EQ(Hex(got->bitfield_set()), "05") << mask;
    EXPECT_EQ(Hex(got->bitfield_value()), "01") << "the mask plays no part: " << mask;
  }

  // The source has no value string, but the destination ends up with one that is present and
  // empty.
  const auto noValue = pair("05", nullptr);
  auto got = bitfieldprequestcontext::MergeWithLogicalOrMask(noValue.get(), pair(nullptr, nullptr), "");
  EXPECT_TRUE(got->has_bitfield_value());
  EXPECT_EQ(got->bitfield_value(), "");
}

// Row one: the sets join as 05 | 06 = 07. Bit 0 comes from the source and bit 1 from the
// destination. Bit 2 is set in both, and mask 04 ORs 0 with 1, giving value 07. Row two has no
// mask, so the source's 0 wins bit 2 and the value is 03.
TEST(BitfieldPRequestContext, MergeOfTwoPairsFollowsTheByteRules) {
  const struct {
    const char *srcSet, *srcValue, *destSet, *destValue, *mask, *wantSet, *wantValue;
  } cases[] = {
      {"05", "01", "06", "06", "04", "07", "07"},
      {"05", "01", "06", "06", "", "07", "03"},
      {"01", "01", "00 00", "02 02", "", "01 00", "01 02"},
      {"01 01", "01", "00", "00 01", "", "01 01", "01 01"},
  };
  // The last two rows have strings of unequal length. In row three, byte 0 drops the destination's
  // value bit 02 because its set bit is off, while byte 1, beyond the source, is kept as it was.
  // In row four the source has no value byte 1, and the 01 there comes from the destination.
  for (const auto& c : cases) {
    const auto src = pair(c.srcSet, c.srcValue);
    auto got = bitfieldprequestcontext::MergeWithLogicalOrMask(src.get(), pair(c.destSet, c.destValue),
                                                               Bytes(c.mask));
    // The expected text goes through Bytes and Hex as well, so both sides are compared in one
    // spelling.
    EXPECT_EQ(Hex(got->bitfield_set()), Hex(Bytes(c.wantSet))) << c.srcSet << " into " << c.destSet;
    EXPECT_EQ(Hex(got->bitfield_value()), Hex(Bytes(c.wantValue))) << c.srcSet << " into " << c.destSet;
  }
}

// The configuration's `_source` companions, which the operations leave alone.
void expectSourcesUntouched(const PrivacyContextDefaultConfig& config) {
  // The two companions hold different values, so a swap would show up as well as a reset.
  EXPECT_EQ(config.bitfield_set_source(), PrivacyContextDefaultConfig::ENV_JOB_DEFAULT);
  EXPECT_EQ(config.bitfield_value_source(), PrivacyContextDefaultConfig::FLAG_OVERRIDE);
}

TEST(BitfieldDefaultConfig, ReadSetAndClear) {
  namespace config_bits = bitfieldprivacycontextdefaultconfig;
  EXPECT_EQ(config_bits::Value(nullptr, 12), Bit{});
  EXPECT_EQ(config_bits::SetBitfieldValue(nullptr, 12, true), nullptr);
  EXPECT_EQ(config_bits::ClearBitfieldValue(nullptr, 12), nullptr);

  PrivacyContextDefaultConfig config;
  config.set_bitfield_set_source(PrivacyContextDefaultConfig::ENV_JOB_DEFAULT);
  config.set_bitfield_value_source(PrivacyContextDefaultConfig::FLAG_OVERRIDE);
  EXPECT_EQ(config_bits::SetBitfieldValue(&config, privacy::context::IS_ADS_ASSOCIATED, false), &config);
  // A recorded false is (false, true), which differs from Bit{}, the answer for a flag nobody has
  // set.
  EXPECT_EQ(config_bits::Value(&config, privacy::context::IS_ADS_ASSOCIATED), (Bit{false, true}));
  EXPECT_EQ(Hex(config.bitfield_set()), "00 10");
  expectSourcesUntouched(config);

  PrivacyContextDefaultConfig empty;
  empty.set_bitfield_set_source(PrivacyContextDefaultConfig::ENV_JOB_DEFAULT);
  empty.set_bitfield_value_source(PrivacyContextDefaultConfig::FLAG_OVERRIDE);
  // Clearing a flag that neither string reaches adds no bytes, but it does turn the absent strings
  // into present, empty ones.
  EXPECT_EQ(config_bits::ClearBitfieldValue(&empty, privacy::context::IS_LIMITED_MANUAL_ACCESS), &empty);
  EXPECT_TRUE(empty.has_bitfield_set());
  EXPECT_TRUE(empty.has_bitfield_value());
  EXPECT_EQ(empty.bitfield_set(), "");
  EXPECT_EQ(empty.bitfield_value(), "");
  EXPECT_EQ(config_bits::Value(&empty, privacy::context::IS_LIMITED_MANUAL_ACCESS), Bit{});
  expectSourcesUntouched(empty);

  // The set string goes from "00 10" to "00 10 20" with the second flag, then to "00 00 20" once
  // the first is cleared. The clear touches one bit and leaves the length and the other flag
  // alone.
  config_bits::SetBitfieldValue(&config, privacy::context::IS_LIMITED_MANUAL_ACCESS, true);
  config_bits::ClearBitfieldValue(&config, privacy::context::IS_ADS_ASSOCIATED);
  EXPECT_EQ(Hex(config.bitfield_set()), "00 00 20");
  EXPECT_EQ(config_bits::Value(&config, privacy::context::IS_LIMITED_MANUAL_ACCESS), (Bit{true, true}));
  expectSourcesUntouched(config);
}

}  // namespace
