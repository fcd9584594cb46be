// The data-protection attributes schema: registration, fields, packed lists.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "pellar/common/data_protection_attributes.pb.h"
#include "pellar/common/data_protection_attributes_schema.h"
#include "privacy/context/proto/field_table_testing.h"

namespace {

using google::protobuf::DescriptorPool;
using privacy::context::field_table::ExpectFields;

// Pins the shape of the DataProtectionAttributes schema, so that a change to it shows up here as a
// difference. The first test registers the schema and checks the file's options and imports, the
// second compares the fields with a table and lists the deprecated ones, and the third checks the
// bytes of a repeated field. The first two read descriptors, while the last parses and serialises
// a real message.
TEST(DataProtectionAttributes, RegisteredWithItsImports) {
  pellar::InitDataProtectionAttributesSchema();
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("pellar/common/data_protection_attributes.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->package(), "pellar");
  EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::CODE_SIZE);
  std::vector<std::string> imports;
  // dependency(i) follows the order of the import statements, so the comparison below fails on a
  // reordered import as well as on an added or removed one.
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  EXPECT_EQ(imports, (std::vector<std::string>{
                         "privacy/data_governance/attributes/proto/purpose.proto",
                         "privacy/ptoken/public/core/logical_policy.proto",
                         "privacy/ptoken/public/core/request_context_defs.proto",
                         "privacy/ads/user_data_enforcement/data-usage.proto",
                         "privacy/context/proto/policy_breakglass.proto",
                         "privacy/data_flow/job_level_sensor/proto/jls_attributes.proto",
                         "privacy/pattributes/public/proto/semantic_purpose.proto",
                         "privacy/rollouts/proto/rollout_signal.proto",
                         "privacy/context/proto/approved_attribute.proto",
                         "privacy/context/proto/privacy_context_config.proto",
                     }));
  // A second top-level message in the file would fail here, because the field table below covers
  // DataProtectionAttributes alone.
  ASSERT_EQ(file->message_type_count(), 1);
}

TEST(DataProtectionAttributes, FieldsInDeclarationOrder) {
  // Short names for the types that several rows share or that would make a row too long. They are
  // full names including the package, without a leading dot.
  constexpr const char* kPurpose = "privacy.data_governance.attributes.ProcessingPurpose.Purpose";
  constexpr const char* kPolicy = "ptoken.LogicalPolicy.Enum";
  constexpr const char* kSemantic = "pattributes.SemanticPurpose";
  const auto* type = pellar::DataProtectionAttributes::descriptor();
  // Rows follow the declaration order and not the field numbers: 31 comes right after 3, and 17 to
  // 19 stand between 4 and 5. A new field belongs at the place where the schema declares it. 'r'
  // marks repeated fields such as processing_purpose, and the final flag is true on some of these
  // but on none of the 'o' rows.
  ExpectFields(type, {
                         {1, "default_product_id", "int32", 'o', "", false},
                         {2, "processing_purpose", kPurpose, 'r', "", true},
                         {3, "dma52_cross_use_offered_together", "bool", 'o', "", false},
                         {31, "csd_cross_use_offered_together", "bool", 'o', "", false},
                         {4, "request_policy_enforcement", kPolicy, 'r', "", true},
                         {17, "enforce_upcoming_policies_nonprod", kPolicy, 'r', "", true},
                         {18, "enforce_all_upcoming_policies_nonprod", "bool", 'o', "", false},
                         {19, "enforce_wave3_dma52_prod_early", "bool", 'o', "", false},
                         {5, "dma52_processing_type", "ptoken.Dma52ProcessingType", 'o', "", false},
                         {20, "is_ads_associated", "bool", 'o', "", false},
                         {6, "ads_processing_purpose", "privacy.ads.user_data_enforcement.DataUsage", 'r', "", true},
                         {12, "request_policy_global_rampup", kPolicy, 'r', "", true},
                         {7, "request_policy_enforcement_optout", kPolicy, 'r', "", true},
                         {8, "request_policy_enforcement_optout_from_filtering", kPolicy, 'r', "", true},
                         {9, "dma52_post_access_filtering_approval_id", "int32", 'o', "", false},
                         {10, "policies_breakglass", "privacy.context.PolicyBreakglass", 'r', "", false},
                         {11, "request_policy_enforcement_discovery_opt_in", kPolicy, 'r', "", true},
                         {13, "source_pipeline_guri", "string", 'o', "", false},
                         {14, "pellar_run_uid_enabled", "bool", 'o', "", false},
                         {15, "jls_attributes", "privacy.data_flow.job_level_sensor.proto.JlsAttributes", 'o', "",
                          false},
                         {16, "data_protection_attributes_version", "string", 'o', "", false},
                         {21, "semantic_purpose", kSemantic, 'o', "", false},
                         {22, "deferred_semantic_purposes", kSemantic, 'r', "", true},
                         {23, "enforce_wave3_dma52_prod", "bool", 'o', "", false},
                         {24, "rollout_signals", "privacy.rollouts.RolloutSignal", 'r', "", false},
                         {25, "approved_attributes", "privacy.context.ApprovedAttribute", 'r', "", false},
                         {26, "opt_out_all_ongoing_rollouts", "bool", 'o', "", false},
                         {27, "dark_launch_defaults", "privacy.context.DarkLaunchDefault", 'r', "", false},
                         {28, "conditional_opt_out_of_launch_group", "privacy.rollouts.LaunchGroup.Enum", 'r', "",
                          true},
                         {29, "is_limited_manual_access", "bool", 'o', "", false},
                         {30, "is_vcp_infra", "bool", 'o', "", false},
                     });
  std::vector<int> deprecated;
  // field(i) counts by position in the declaration, not by field number. That is why the expected
  // list is unsorted: 19 is declared before 12, and 12 before 7.
  for (int i = 0; i < type->field_count(); ++i) {
    // The deprecated option is false when a field does not set it, so unmarked fields are left out
    // of the list.
    if (type->field(i)->options().deprecated()) deprecated.push_back(type->field(i)->number());
  }
  EXPECT_EQ(deprecated, (std::vector<int>{4, 19, 12, 7, 8, 11, 23}));
}

TEST(DataProtectionAttributes, UnpackedPurposesAreReadAndWrittenPacked) {
  pellar::DataProtectionAttributes attrs;
  // The unpacked form repeats the tag before each value. 0x10 is field 2 with wire type 0 (2 * 8 +
  // 0), so the bytes read as field 2 = 1 and field 2 = 0x12, which is 18. Parsers accept this form
  // for a packed field too.
  ASSERT_TRUE(attrs.ParseFromString(std::string("\x10\x01\x10\x12", 4)));
  // Asserted first, because reading an element past the end of a repeated field is not allowed.
  ASSERT_EQ(attrs.processing_purpose_size(), 2);
  EXPECT_EQ(attrs.processing_purpose(0), 1);
  EXPECT_EQ(attrs.processing_purpose(1), 18);
  // The packed form has one tag and a length. The first 0x12 is field 2 with wire type 2 (2 * 8 +
  // 2), 0x02 is the payload size in bytes, and 0x01 0x12 are the values 1 and 18. The final 0x12
  // is thus a value, although it looks like the tag. With two entries both forms take four bytes;
  // a third one-byte value would make it five packed against six unpacked.
  EXPECT_EQ(attrs.SerializeAsString(), std::string("\x12\x02\x01\x12", 4));
}

}  // namespace
