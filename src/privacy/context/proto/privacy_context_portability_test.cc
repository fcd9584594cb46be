// The portability record: registration, every field against the schema's
// table, and repeated enum fields read from either wire form and written packed.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <string>
#include <vector>

#include "privacy/context/proto/field_table_testing.h"
#include "privacy/context/proto/privacy_context_portability.pb.h"
#include "privacy/context/proto/privacy_context_portability_schema.h"
#include "security/credentials/proto/wire_testing.h"

namespace privacy::context {
namespace {

namespace wt = security::wire_testing;
using google::protobuf::DescriptorPool;

// Holds the portability record's schema to fixed expectations at three levels: the file with its
// imports, the field table, and the bytes of its repeated enum fields. The first two tests read
// descriptors; the third builds wire input from the descriptors themselves, so it picks up the
// enum lists without naming them. Only the first test calls the registration function, while the
// others reach the type through its generated class. This constant is the enum name shared by four
// rows of the field table.
constexpr char kListPolicy[] = "ptoken.LogicalPolicy.Enum";

TEST(PrivacyContextPortabilitySchemaTest, RegisteredWithItsImports) {
  InitPrivacyContextPortabilitySchema();
  const auto* file =
      DescriptorPool::generated_pool()->FindFileByName("privacy/context/proto/privacy_context_portability.proto");
  ASSERT_NE(file, nullptr);
  // The comparison is ordered, so this list has to follow the file's import order. The outer
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(wt::Imports(file), (std::vector<std::string>{"dataresidency/mapping/cloud/cloud_locations_enum.proto",
                                                          "privacy/ads/user_data_enforcement/data-usage.proto",
                                                          "privacy/context/proto/dark_launch_evaluation.proto",
                                                          "privacy/context/proto/privacy_attributes_setter.proto",
                                                          "privacy/context/proto/privacy_context_id.proto",
                                                          "privacy/data_governance/attributes/proto/ddt.proto",
                                                          "privacy/data_governance/attributes/proto/purpose.proto",
                                                          "privacy/pattributes/public/proto/semantic_purpose.proto",
                                                          "privacy/ptoken/public/core/logical_policy.proto",
                                                          "privacy/ptoken/public/core/request_context_defs.proto",
                                                          "privacy/ptoken/public/core/sot_mappings.proto"}));
  EXPECT_EQ(file->message_type_count(), 1);
  EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::CODE_SIZE);
}

TEST(PrivacyContextPortabilitySchemaTest, Fields) {
  const auto* type = PrivacyContextPortability::descriptor();
  // A row holds number, name, type, 'o' for singular or 'r' for repeated, the enclosing oneof if
  // there is one, and a flag that is true on exactly the eight 'r' rows, the lists the last test
  // expects to be written packed. Rows are not in numeric order: 10, 11 and 13 come after 27.
  field_table::ExpectFields(
      type,
      {
          {1, "timestamp_micros", "int64", 'o', "", false},
          {2, "origin_associated_product_id", "int32", 'o', "", false},
          {3, "processing_purpose", "privacy.data_governance.attributes.ProcessingPurpose.Purpose", 'r', "", true},
          {4, "dma52_cross_use_offered_together", "bool", 'o', "", false},
          {6, "dma52_processing_type", "ptoken.Dma52ProcessingType", 'o', "", false},
          {7, "poe_enforced_return_policies", kListPolicy, 'r', "", true},
          {8, "request_policy_rollout_enforcement_mode", "ptoken.PolicyRolloutEnforcementMode", 'r', "", true},
          {9, "origin_logical_cloud_location", "data_residency.mapping.cloud.CloudDataResidencyLocation", 'o',
           "origin_logical_location", false},
          {12, "policies_breakglass", kListPolicy, 'r', "", true},
          {14, "ads_processing_purpose", "privacy.ads.user_data_enforcement.DataUsage", 'r', "", true},
          {16, "policies_breakglass_still_evaluated", kListPolicy, 'r', "", true},
          {17, "origin_is_end_user", "bool", 'o', "", false},
          {18, "murrel_guest_mode_enabled", "bool", 'o', "", false},
          {19, "quenby_privacy_enhanced_player_type", "ptoken.QuenbyPrivacyEnhancedPlayerType", 'o', "", false},
          {20, "quenby_autoplay_embedded_playback", "bool", 'o', "", false},
          {21, "paf_enforced_return_policies", kListPolicy, 'r', "", true},
          {23, "essential_use_consent_state", "ptoken.EssentialUseConsentState", 'o', "", false},
          {24, "semantic_purpose", "pattributes.SemanticPurpose", 'o', "", false},
          {25, "deferred_semantic_purposes", "pattributes.SemanticPurpose", 'r', "", true},
          {27, "is_dark_launch_request", "bool", 'o', "", false},
          {10, "bitfield_value", "bytes", 'o', "", false},
          {11, "bitfield_set", "bytes", 'o', "", false},
          {13, "sot", "ptoken.SotMappings", 'o', "", false},
          {15, "privacy_attributes_setter", "privacy.context.PrivacyAttributesSetter", 'o', "", false},
          {22, "ddt", "privacy.data_governance.attributes.DDTContext", 'o', "", false},
          {26, "jls_flow_id", "fixed64", 'o', "", false},
          {28, "privacy_context_id", "privacy.context.PrivacyContextId", 'o', "", false},
          {29, "dark_launch_evaluation", "privacy.context.DarkLaunchEvaluation", 'o', "", false},
          {30, "cuot_policies_bitset", "uint64", 'o', "", false},
      });
  // The 29 rows above use every number from 1 to 30 except 5, which is reserved so that no new
  // field can take it.
  EXPECT_EQ(wt::ReservedNumbers(type), std::vector<int>{5});
  ASSERT_EQ(type->oneof_decl_count(), 1);
  EXPECT_EQ(type->oneof_decl(0)->field_count(), 1);

  PrivacyContextPortability location;
  // Choosing a oneof member is separate from its value: after a set to 0 the case still names this
  // member rather than reporting the oneof as not set.
  location.set_origin_logical_cloud_location(static_cast<data_residency::mapping::cloud::CloudDataResidencyLocation>(0));
  EXPECT_EQ(location.origin_logical_location_case(), PrivacyContextPortability::kOriginLogicalCloudLocation);
}

// A number below 2^14 as a varint, in spaced hexadecimal.
std::string hexByte(int v) {
  std::string bytes;
  // From 128 up a second byte is needed: the low seven bits go first with the top bit set to say
  // that more follows. For field 21 the expanded tag is 21 << 3 = 168, which gives A8 here and
  // leaves 1, so the result is A8 01.
  if (v >= 128) {
    bytes.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  // The last byte must have its top bit clear. That holds because v is below 128 here, either from
  // the start or after one shift of a number below 2^14.
  bytes.push_back(static_cast<char>(v));
  return wt::Hex(bytes);
}

TEST(PrivacyContextPortabilitySchemaTest, ExpandedEnumListsReadAndWritePacked) {
  PrivacyContextPortability purposes;
  // 18 is the tag of field 3 with a plain varint, given once per element; 12 is hexadecimal for
  // 18. On output both values share one tag, 1A, and a length of 2.
  ASSERT_TRUE(wt::ParsePartial("18 01 18 12", purposes));
  ASSERT_EQ(purposes.processing_purpose_size(), 2);
  EXPECT_EQ(purposes.processing_purpose(0), 1);
  EXPECT_EQ(purposes.processing_purpose(1), 18);
  EXPECT_EQ(wt::Encode(purposes), "1A 02 01 12");

  // Every repeated enum field, with the two smallest positive numbers its enum
  // declares.
  const auto* type = PrivacyContextPortability::descriptor();
  int lists = 0;
  for (int i = 0; i < type->field_count(); ++i) {
    const auto* field = type->field(i);
    if (!field->is_repeated() || field->enum_type() == nullptr) continue;
    ++lists;
    std::vector<int> numbers;
    for (int v = 0; v < field->enum_type()->value_count(); ++v) {
      const int n = field->enum_type()->value(v)->number();
      // Numbers below 128 take one varint byte each, which lets the packed form below use a fixed
      // length of 2. Taking declared numbers matters too, since a closed enum would move an
      // undeclared one to the unknown fields.
      if (n > 0 && n < 128) numbers.push_back(n);
    }
    // Enum values may be declared in any numeric order, so sorting is what makes the first two
    // entries the smallest.
    std::sort(numbers.begin(), numbers.end());
    // Guards the reads of numbers[0] and numbers[1] below.
    ASSERT_GE(numbers.size(), 2u) << field->name();
    // One tag per element, with wire type 0. For field 16 the tag is 128, so the input reads 80
    // 01, first value, 80 01, second value.
    const std::string expanded = hexByte(field->number() << 3) + " " + hexByte(numbers[0]) + " " +
                                 hexByte(field->number() << 3) + " " + hexByte(numbers[1]);
    // A fresh record for each field keeps the lists of earlier rounds out of the encoding compared
    // below.
    PrivacyContextPortability record;
    ASSERT_TRUE(wt::ParsePartial(expanded, record)) << field->name();
    const auto* reflection = record.GetReflection();
    ASSERT_EQ(reflection->FieldSize(record, field), 2) << field->name();
    EXPECT_EQ(reflection->GetRepeatedEnumValue(record, field, 0), numbers[0]) << field->name();
    EXPECT_EQ(reflection->GetRepeatedEnumValue(record, field, 1), numbers[1]) << field->name();
    // Or-ing in 2 selects the length-delimited wire type. For field 16 that makes 130, so the
    // output starts 82 01, then the length 02 and the two values in input order.
    EXPECT_EQ(wt::Encode(record), hexByte((field->number() << 3) | 2) + " 02 " + hexByte(numbers[0]) + " " +
                                      hexByte(numbers[1]))
        << field->name();
  }
  // Without this count the loop would also pass if its filter matched nothing. It has to grow when
  // the record gains a repeated enum field.
  EXPECT_EQ(lists, 8);
}

}  // namespace
}  // namespace privacy::context
