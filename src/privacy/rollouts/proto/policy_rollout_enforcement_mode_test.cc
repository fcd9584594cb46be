// The rollout enforcement modes as the pool registers them: declaration order,
// lookups, deprecated marks, and the generic enum operations on a closed enum.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "core/schema/enum_ops.h"
#include "core/schema/schema_names.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "privacy/rollouts/proto/policy_rollout_enforcement_mode.pb.h"
#include "privacy/rollouts/proto/policy_rollout_enforcement_mode_schema.h"

namespace ptoken {
namespace {

using google::protobuf::DescriptorPool;

// Checks that the file holds the enum and nothing else, and that its single import is the log
// annotations, which supply the option read further down.
TEST(PolicyRolloutEnforcementModeTest, FileRegisteredWithItsOneEnum) {
  InitPolicyRolloutEnforcementModeSchema();
  const auto* file = DescriptorPool::generated_pool()->FindFileByName(
      "privacy/rollouts/proto/policy_rollout_enforcement_mode.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->package(), "ptoken");
  EXPECT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->message_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "logs/proto/logs_annotations/logs_annotations.proto");
  EXPECT_TRUE(file->options().GetExtension(logs_proto::file_not_used_for_logging_except_enums));
  // This file is generated for small code, while the mapping file that uses its enum asks for
  // speed. The setting belongs to each file and does not carry over to the one importing it.
  EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::CODE_SIZE);
}

TEST(PolicyRolloutEnforcementModeTest, ValuesInDeclarationOrderWithDeprecatedMarks) {
  // The rows follow the declaration, so their position matters as much as their content. The order
  // is not numeric: 36 follows 14, 37 follows 19, and 25, 7 and 13 close the list. Taken together
  // the 43 rows cover the numbers 0 to 42 without a gap, so a new value needs a number from 43 on
  // and a row at its declared place.
  const struct {
    const char* name;
    int number;
    bool deprecated;
  } kRows[] = {
      {"POLICY_ROLLOUT_ENFORCEMENT_MODE_UNSPECIFIED", 0, false},
      {"DMA52_GLOBAL_RAMPUP", 1, true},
      {"DMA52_EXPLICIT_OPT_IN", 2, true},
      {"DMA52_OPT_OUT", 3, false},
      {"DMA52_OPT_OUT_FILTERING", 4, false},
      {"DMA52_DISCOVERY_OPT_IN", 5, false},
      {"DMA52_WAVE3_EARLY_ENFORCEMENT", 6, false},
      {"DMA52_WAVE3_OPT_IN", 8, false},
      {"OPT_IN_PURPOSE_CONSENT_WAVE1_DISCOVERY_OPT_IN", 9, false},
      {"OPT_IN_PURPOSE_CONSENT_OPT_OUT", 10, false},
      {"OPT_IN_PURPOSE_CONSENT_OPT_OUT_FILTERING", 11, false},
      {"OPT_IN_PURPOSE_CONSENT_WAVE1_EARLY_ENFORCEMENT", 12, false},
      {"OPT_IN_PURPOSE_CONSENT_WAVE1_OPT_IN", 14, false},
      {"OPT_IN_PURPOSE_CONSENT_WEAK_OPT_OUT_FILTERING", 36, false},
      {"POSI_ENFORCEMENT_WAVE1_DISCOVERY_OPT_IN", 15, false},
      {"POSI_ENFORCEMENT_OPT_OUT", 16, false},
      {"POSI_ENFORCEMENT_OPT_OUT_FILTERING", 17, false},
      {"POSI_ENFORCEMENT_WAVE1_EARLY_ENFORCEMENT", 18, false},
      {"POSI_ENFORCEMENT_WAVE1_OPT_IN", 19, false},
      {"POSI_ENFORCEMENT_WEAK_OPT_OUT_FILTERING", 37, false},
      {"CSD_WAVE1_DISCOVERY_OPT_IN", 20, false},
      {"CSD_WAVE1_TESTING_EARLY_OPT_IN", 21, false},
      {"CSD_WAVE1_HARD_ENFORCEMENT_OPT_IN", 22, false},
      {"CSD_WAVE1_OPT_OUT", 23, false},
      {"CSD_WAVE1_OPT_OUT_FILTERING", 24, false},
      {"DMA52_WAVE4_DISCOVERY_OPT_IN", 26, false},
      {"DMA52_WAVE4_TESTING_EARLY_OPT_IN", 27, false},
      {"DMA52_WAVE4_HARD_ENFORCEMENT_OPT_IN", 28, false},
      {"DMA52_WAVE4_OPT_OUT", 29, false},
      {"DMA52_WAVE4_OPT_OUT_FILTERING", 30, false},
      {"DMA52_BUGFIX_V6_1_DISCOVERY_OPT_IN", 31, false},
      {"DMA52_BUGFIX_V6_1_TESTING_EARLY_OPT_IN", 32, false},
      {"DMA52_BUGFIX_V6_1_HARD_ENFORCEMENT_OPT_IN", 33, false},
      {"DMA52_BUGFIX_V6_1_OPT_OUT", 34, false},
      {"DMA52_BUGFIX_V6_1_OPT_OUT_FILTERING", 35, false},
      {"PERSONAL_INTELLIGENCE_WAVE1_DISCOVERY_OPT_IN", 38, false},
      {"PERSONAL_INTELLIGENCE_WAVE1_TESTING_EARLY_OPT_IN", 39, false},
      {"PERSONAL_INTELLIGENCE_WAVE1_HARD_ENFORCEMENT_OPT_IN", 40, false},
      {"PERSONAL_INTELLIGENCE_WAVE1_OPT_OUT", 41, false},
      {"PERSONAL_INTELLIGENCE_WAVE1_OPT_OUT_FILTERING", 42, false},
      {"OPT_OUT_ALL_ONGOING_ROLLOUTS", 25, false},
      {"DMA52_WAVE3_CLIENT_OPT_IN", 7, true},
      {"OPT_IN_PURPOSE_CONSENT_WAVE1_CLIENT_OPT_IN", 13, true},
  };
  const auto* modes = PolicyRolloutEnforcementMode_descriptor();
  // No option is set on the enum itself, so aliases are not allowed and each number belongs to one
  // name. The lookup by number below depends on that.
  EXPECT_EQ(modes->options().ByteSizeLong(), 0u);
  EXPECT_EQ(modes->reserved_range_count(), 0);
  // Has to hold before the loop, because the descriptor's count drives an index into the table.
  ASSERT_EQ(modes->value_count(), static_cast<int>(std::size(kRows)));
  for (int i = 0; i < modes->value_count(); ++i) {
    const auto& row = kRows[i];
    SCOPED_TRACE(row.name);
    const auto* value = modes->value(i);
    EXPECT_EQ(value->name(), row.name);
    EXPECT_EQ(value->number(), row.number);
    // Compares descriptor pointers and not just contents: the lookups by name and by number both
    // have to lead to the very value found at this position.
    EXPECT_EQ(modes->FindValueByName(row.name), value);
    EXPECT_EQ(modes->FindValueByNumber(row.number), value);
    PolicyRolloutEnforcementMode parsed{};
    // Goes from the name to the typed value, and the next line goes back to the name. The round
    // trip covers the generated parser and the generic helper together, and a failed parse stops
    // the test before the zero-initialized value is used.
    ASSERT_TRUE(PolicyRolloutEnforcementMode_Parse(row.name, &parsed));
    EXPECT_EQ(core::schema::EnumValueName(parsed), row.name);
    // The deprecated mark is the value's only option.
    EXPECT_EQ(value->options().SerializeAsString(), row.deprecated ? std::string("\x08\x01", 2) : "");
  }
}

// The generic helpers have to cope with a value that holds no declared number, which a cast can
// produce. The number is returned as it is, sign included, and the name falls back to its decimal
// text.
TEST(PolicyRolloutEnforcementModeTest, GenericOperationsOnUndeclaredNumbers) {
  const auto undeclared = static_cast<PolicyRolloutEnforcementMode>(-3);
  EXPECT_EQ(core::schema::EnumNumber(undeclared), -3);
  EXPECT_EQ(core::schema::EnumValueName(undeclared), "-3");
  EXPECT_EQ(core::schema::EnumValueName(static_cast<PolicyRolloutEnforcementMode>(43)), "43");
  EXPECT_EQ(core::schema::EnumNumber(PolicyRolloutEnforcementMode_MAX), 42);
  // 43 is the first number above the maximum of 42. Declaring a value there changes this line, the
  // maximum and the text fallback together.
  EXPECT_FALSE(PolicyRolloutEnforcementMode_IsValid(43));
}

// Copies the same value twice and then changes one copy. If the helper handed out a shared object,
// the assignment through the first pointer would show up in the second.
TEST(PolicyRolloutEnforcementModeTest, CopiesAreSeparateObjects) {
  auto first = core::schema::EnumCopy(CSD_WAVE1_OPT_OUT);
  auto second = core::schema::EnumCopy(CSD_WAVE1_OPT_OUT);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Equal values are not enough here, so the addresses are compared as well. The content check
  // follows on the next line.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(*first, *second);
  *first = OPT_OUT_ALL_ONGOING_ROLLOUTS;
  // The second copy keeps its value after the first has been overwritten, while the first now
  // reads as 25.
  EXPECT_EQ(*second, CSD_WAVE1_OPT_OUT);
  EXPECT_EQ(core::schema::EnumNumber(*first), 25);
}

}  // namespace
}  // namespace ptoken
