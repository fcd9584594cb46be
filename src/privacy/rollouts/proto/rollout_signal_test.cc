// The rollout signal schema and its builder: which fields a built signal
// holds, their exact bytes, and undeclared numbers of the closed enums.
#include "privacy/rollouts/proto/rollout_signal_builder.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "core/schema/enum_ops.h"
#include "core/schema/schema_names.h"
#include "privacy/rollouts/proto/rollout_signal_schema.h"
#include "security/credentials/proto/wire_testing.h"

namespace privacy::rollouts {
namespace {

namespace wt = security::wire_testing;

// Checks the registered schema, then drives the builder through a table of inputs and compares
// three views of each result: its encoded bytes, its field presence and what decoding those bytes
// gives back. The table pairs bytes with presence flags because the two part ways for undeclared
// enum numbers, which are encoded but not present. A last test covers the generic enum helpers.
// The first test registers the schema before it asks the generated pool for the file.
TEST(RolloutSignalTest, FileRegisteredWithTwoEnumsAndThreeMessages) {
  InitRolloutSignalSchema();
  const auto* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("privacy/rollouts/proto/rollout_signal.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "privacy.rollouts");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::SPEED);
  EXPECT_EQ(file->message_type_count(), 3);
  // Both enums are nested, each inside a message of its own, so the file itself has none at the
  // top level.
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(LaunchGroup::descriptor()->enum_type_count(), 1);
  EXPECT_EQ(Mode::descriptor()->enum_type_count(), 1);
  EXPECT_EQ(LaunchGroup::Enum_descriptor()->value_count(), 8);
  EXPECT_EQ(Mode::Enum_descriptor()->value_count(), 7);
}

TEST(RolloutSignalTest, BuildSetsExactlyTheGivenMembers) {
  // Expected bytes are hex: 08 is the tag of field 1 and 10 that of field 2, both varints. Thus
  // "08 04 10 04" is launch group 4 and mode 4, and mode -1 takes ten bytes after its tag, being
  // sign-extended to 64 bits.
  const struct {
    const char* name;
    RolloutSignalBuilder builder;
    const char* bytes;
    bool has_launch_group;
    bool has_mode;
  } kCases[] = {
      {"neither", {}, "", false, false},
      {"launch group only", {LaunchGroup::CSD_WAVE1, std::nullopt}, "08 04", true, false},
      {"unspecified launch group", {LaunchGroup::LAUNCH_GROUP_UNSPECIFIED, std::nullopt}, "08 00", true, false},
      {"mode only, zero", {std::nullopt, Mode::MODE_UNSPECIFIED}, "10 00", false, true},
      {"both", {LaunchGroup::CSD_WAVE1, Mode::OPT_OUT}, "08 04 10 04", true, true},
      {"undeclared launch group", {static_cast<LaunchGroup::Enum>(8), std::nullopt}, "08 08", false, false},
      {"undeclared mode", {LaunchGroup::POSI_WAVE1, static_cast<Mode::Enum>(-1)},
       "08 02 10 FF FF FF FF FF FF FF FF FF 01", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RolloutSignal signal = c.builder.Build();
    EXPECT_EQ(wt::Encode(signal), c.bytes);
    EXPECT_EQ(signal.has_launch_group(), c.has_launch_group);
    EXPECT_EQ(signal.has_mode(), c.has_mode);
    // An absent field must read as its default, and that holds too when an undeclared number sits
    // in the unknown fields.
    if (!c.has_mode) {
      EXPECT_EQ(signal.mode(), Mode::MODE_UNSPECIFIED);
    }
    if (!c.has_launch_group) {
      EXPECT_EQ(signal.launch_group(), LaunchGroup::LAUNCH_GROUP_UNSPECIFIED);
    }
    // What was built decodes to the same bytes and the same presence.
    EXPECT_EQ(wt::RoundTrip<RolloutSignal>(c.bytes), c.bytes);
    RolloutSignal back;
    ASSERT_TRUE(back.ParseFromString(wt::Bytes(c.bytes)));
    EXPECT_EQ(back.has_launch_group(), c.has_launch_group);
    EXPECT_EQ(back.has_mode(), c.has_mode);
  }
}

TEST(RolloutSignalTest, EnumOperations) {
  // A number without a declared name is rendered as its decimal text.
  EXPECT_EQ(core::schema::EnumValueName(static_cast<LaunchGroup::Enum>(8)), "8");
  EXPECT_EQ(core::schema::EnumValueName(static_cast<Mode::Enum>(6)), "WEAK_OPT_OUT_FILTERING");
  EXPECT_EQ(core::schema::EnumNumber(LaunchGroup::PERSONAL_INTELLIGENCE_WAVE1), 7);
  auto copy = core::schema::EnumCopy(Mode::OPT_OUT_FILTERING);
  auto other = core::schema::EnumCopy(Mode::OPT_OUT_FILTERING);
  EXPECT_NE(copy.get(), other.get());
  EXPECT_EQ(*copy, *other);
}

}  // namespace
}  // namespace privacy::rollouts
