// The default privacy configuration schema: registration, every field against
// the schema's tables, exact bytes, one-ofs, closed enums, and the trace-record
// builder.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "privacy/context/builders/default_trace_info_builder.h"
#include "privacy/context/proto/field_table_testing.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/context/proto/privacy_context_config_schema.h"
#include "security/credentials/proto/wire_testing.h"

namespace privacy::context {
namespace {

namespace wt = security::wire_testing;
using field_table::FieldRow;
using google::protobuf::DescriptorPool;
using Config = PrivacyContextDefaultConfig;

// Holds the default privacy configuration schema to hand-written tables and exact bytes. The full
// type names below are what field_table::typeOf returns for enum and message fields, and the rows
// passed to ExpectFields use them. The first tests read descriptors for imports, fields and
// reserved numbers. The later ones build records, compare their hex encoding, switch one-of
// members and run the trace-info builder. A schema change usually needs a matching edit in a table
// here and, if a number moved, in the expected bytes too.
constexpr char kSource[] = "privacy.context.PrivacyContextDefaultConfig.Source";
constexpr char kModes[] = "ptoken.PolicyRolloutEnforcementMode";
constexpr char kPurpose[] = "privacy.data_governance.attributes.ProcessingPurpose.Purpose";
constexpr char kSemantic[] = "pattributes.SemanticPurpose";
constexpr char kPolicy[] = "ptoken.LogicalPolicy.Enum";
constexpr char kBreakglass[] = "privacy.context.PolicyBreakglass";
constexpr char kRemove[] = "privacy.context.RemoveField";
constexpr char kUpdate[] = "privacy.data_flow.job_level_sensor.proto.PrivacyContextUpdate";

TEST(PrivacyContextConfigSchemaTest, RegisteredWithItsImports) {
  InitPrivacyContextConfigSchema();
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("privacy/context/proto/privacy_context_config.proto");
  ASSERT_NE(file, nullptr);
  // The comparison covers order as well as content, so an added import must be placed in this list
  // where the descriptor reports it.
  EXPECT_EQ(wt::Imports(file),
            (std::vector<std::string>{"dataresidency/mapping/cloud/cloud_locations_enum.proto",
                                      "net/proto2/bridge/proto/message_set.proto",
                                      "privacy/ads/user_data_enforcement/data-usage.proto",
                                      "privacy/context/proto/approved_attribute.proto",
                                      "privacy/context/proto/dark_launch_evaluation.proto",
                                      "privacy/context/proto/policy_breakglass.proto",
                                      "privacy/data_flow/job_level_sensor/proto/privacy_context_update.proto",
                                      "privacy/data_flow/job_level_sensor/proto/semantic_purpose_setter_metadata.proto",
                                      "privacy/data_governance/attributes/proto/ddt.proto",
                                      "privacy/data_governance/attributes/proto/purpose.proto",
                                      "privacy/pattributes/public/proto/semantic_purpose.proto",
                                      "privacy/ptoken/public/core/logical_policy.proto",
                                      "privacy/ptoken/public/core/request_context_defs.proto",
                                      "privacy/rollouts/proto/rollout_signal.proto",
                                      "production/machine_locality/proto/machine_locality_public.proto"}));
  EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::SPEED);
  // Five messages and three enums, nested ones included.
  EXPECT_EQ(file->message_type_count(), 4);
  // JlsDataCache is the nested message. It is not part of the file's top-level count, which is why
  // four and one are checked separately; the enums are split the same way, one at file level and
  // one in each of two messages.
  EXPECT_EQ(Config::descriptor()->nested_type_count(), 1);
  EXPECT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(Config::descriptor()->enum_type_count(), 1);
  EXPECT_EQ(PrivacyContextDefaultTraceInfo::descriptor()->enum_type_count(), 1);
  const auto* extension = DescriptorPool::generated_pool()->FindExtensionByName(
      "privacy.context.PrivacyContextDefaultTraceInfo.message_set_extension");
  ASSERT_NE(extension, nullptr);
  // This number comes back in the Bytes test as the type id of the encoded message set item, so
  // the two have to change together.
  EXPECT_EQ(extension->number(), 495337008);
  EXPECT_EQ(extension->containing_type()->full_name(), "proto2.bridge.MessageSet");
  EXPECT_EQ(wt::DeclaredNumbers(ConfigValidationErrors_descriptor()), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(wt::DeclaredNumbers(PrivacyContextDefaultTraceInfo::DefaultConfigurationInactiveReason_descriptor()),
            (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(PrivacyContextConfigSchemaTest, DarkLaunchDefaultFields) {
  // Apart from evaluation_id, the fields form four one-ofs, each pairing a value with a
  // RemoveField marker. A default can thus set an attribute, remove it, or leave the one-of empty
  // and say nothing about it. The rows keep declaration order, with 8 ahead of 7.
  field_table::ExpectFields(DarkLaunchDefault::descriptor(),
                            {
                                {1, "evaluation_id", "int64", 'o', "", false},
                                {2, "default_product_id", "int32", 'o', "dark_launch_product_id", false},
                                {3, "remove_product_id", kRemove, 'o', "dark_launch_product_id", false},
                                {4, "semantic_purpose", kSemantic, 'o', "dark_launch_semantic_purpose", false},
                                {5, "remove_semantic_purpose", kRemove, 'o', "dark_launch_semantic_purpose", false},
                                {8, "processing_purpose_wrapper", "privacy.context.ProcessingPurposeWrapper", 'o',
                                 "dark_launch_processing_purpose", false},
                                {7, "remove_processing_purpose", kRemove, 'o', "dark_launch_processing_purpose", false},
                                {9, "dma52_cross_use_offered_together", "bool", 'o',
                                 "dark_launch_dma52_cross_use_offered_together", false},
                                {10, "remove_dma52_cross_use_offered_together", kRemove, 'o',
                                 "dark_launch_dma52_cross_use_offered_together", false},
                            });
  // Number 6 lies unused between the fields in use. Being reserved, it cannot be given to a new
  // field, which would otherwise misread old bytes.
  EXPECT_EQ(wt::ReservedNumbers(DarkLaunchDefault::descriptor()), std::vector<int>{6});
}

TEST(PrivacyContextConfigSchemaTest, ConfigFields) {
  // ExpectFields matches rows by position, so they stand in declaration order: 18 follows 2, and
  // 66 and 67 come before 3. The packed flag is true for the repeated enums and false for repeated
  // messages, which cannot be packed. A field with a source is normally followed by it, though
  // related fields may come in between, as with 3, 56 and 25.
  const std::vector<FieldRow> rows = {
      {1, "source", kSource, 'o', "", false},
      {2, "origin_product_id", "int32", 'o', "", false},
      {18, "origin_product_id_source", kSource, 'o', "", false},
      {12, "request_policy_global_rampup", kModes, 'r', "", true},
      {19, "request_policy_global_rampup_source", kSource, 'o', "", false},
      {16, "request_policy_dma52_global_rampup_override", "bool", 'o', "", false},
      {20, "request_policy_dma52_global_rampup_override_source", kSource, 'o', "", false},
      {13, "ddt_context", "privacy.data_governance.attributes.DDTContext", 'o', "", false},
      {21, "ddt_context_source", kSource, 'o', "", false},
      {4, "dma52_cross_use_offered_together", "bool", 'o', "", false},
      {22, "dma52_cross_use_offered_together_source", kSource, 'o', "", false},
      {6, "dma52_processing_type", "ptoken.Dma52ProcessingType", 'o', "", false},
      {23, "dma52_processing_type_source", kSource, 'o', "", false},
      {8, "post_access_filtering", "bool", 'o', "", false},
      {24, "post_access_filtering_source", kSource, 'o', "", false},
      {66, "consent_for_sensitive_data_cross_use_offered_together", "bool", 'o', "", false},
      {67, "consent_for_sensitive_data_cross_use_offered_together_source", kSource, 'o', "", false},
      {3, "processing_purpose", kPurpose, 'r', "", true},
      {56, "approved_processing_purposes", "privacy.context.ApprovedAttribute", 'r', "", false},
      {25, "processing_purpose_source", kSource, 'o', "", false},
      {52, "mapped_semantic_purpose", kSemantic, 'o', "", false},
      {68, "mapped_lma", "bool", 'o', "", false},
      {69, "mapped_vcp_infra", "bool", 'o', "", false},
      {7, "ads_processing_purpose", "privacy.ads.user_data_enforcement.DataUsage", 'r', "", true},
      {26, "ads_processing_purpose_source", kSource, 'o', "", false},
      {9, "request_policy_rollout_enforcement_mode", kModes, 'r', "", true},
      {61, "hatchmere_added_modes", kModes, 'r', "", true},
      {70, "hatchmere_added_policies_breakglass", kBreakglass, 'r', "", false},
      {27, "request_policy_rollout_enforcement_mode_source", kSource, 'o', "", false},
      {10, "policies_breakglass", kBreakglass, 'r', "", false},
      {28, "policies_breakglass_source", kSource, 'o', "", false},
      {11, "allow_enforcement_without_consent", "bool", 'o', "", false},
      {29, "allow_enforcement_without_consent_source", kSource, 'o', "", false},
      {14, "source_pipeline_guri_hash", "fixed32", 'o', "", false},
      {30, "source_pipeline_guri_hash_source", kSource, 'o', "", false},
      {53, "origin_logical_cloud_location", "data_residency.mapping.cloud.CloudDataResidencyLocation", 'o',
       "origin_logical_location", false},
      {54, "origin_logical_location_source", kSource, 'o', "", false},
      {15, "pellar_run_uid", "int64", 'o', "execution_id", false},
      {17, "custom_execution_id", "int64", 'o', "execution_id", false},
      {31, "execution_id_source", kSource, 'o', "", false},
      {5, "request_policy_enforcement", kPolicy, 'r', "", true},
      {32, "request_policy_enforcement_source", kSource, 'o', "", false},
      {33, "poe_enforced_return_policies", kPolicy, 'r', "", true},
      {34, "poe_enforced_return_policies_source", kSource, 'o', "", false},
      {35, "origin_is_end_user", "bool", 'o', "", false},
      {36, "origin_is_end_user_source", kSource, 'o', "", false},
      {37, "murrel_guest_mode_enabled", "bool", 'o', "", false},
      {38, "murrel_guest_mode_enabled_source", kSource, 'o', "", false},
      {39, "quenby_privacy_enhanced_player_type", "ptoken.QuenbyPrivacyEnhancedPlayerType", 'o', "", false},
      {40, "quenby_privacy_enhanced_player_type_source", kSource, 'o', "", false},
      {41, "quenby_autoplay_embedded_playback", "bool", 'o', "", false},
      {42, "quenby_autoplay_embedded_playback_source", kSource, 'o', "", false},
      {43, "bitfield_value", "bytes", 'o', "", false},
      {44, "bitfield_value_source", kSource, 'o', "", false},
      {45, "bitfield_set", "bytes", 'o', "", false},
      {46, "bitfield_set_source", kSource, 'o', "", false},
      {47, "semantic_purpose", kSemantic, 'o', "", false},
      {48, "semantic_purpose_source", kSource, 'o', "", false},
      {49, "deferred_semantic_purposes", kSemantic, 'r', "", true},
      {50, "deferred_semantic_purposes_source", kSource, 'o', "", false},
      {51, "semantic_purpose_mapped_processing_purposes", kPurpose, 'r', "", true},
      {55, "jls_data_cache", "privacy.context.PrivacyContextDefaultConfig.JlsDataCache", 'o', "", false},
      {57, "dark_launch_defaults", "privacy.context.DarkLaunchDefault", 'r', "", false},
      {58, "dark_launch_defaults_source", kSource, 'o', "", false},
      {59, "conditional_opt_out_of_launch_group", "privacy.rollouts.LaunchGroup.Enum", 'r', "", true},
      {60, "conditional_opt_out_of_launch_group_source", kSource, 'o', "", false},
  };
  // An ASSERT that fails inside the helper returns from the helper only, so the checks below still
  // run after a wrong row count.
  field_table::ExpectFields(Config::descriptor(), rows);
  const auto* type = Config::descriptor();
  // These four numbers fall between 61 and 66, both in use. New fields have to skip them, and the
  // highest number taken so far is 70.
  EXPECT_EQ(wt::ReservedNumbers(type), (std::vector<int>{62, 63, 64, 65}));
  EXPECT_EQ(type->FindFieldByNumber(2)->json_name(), "originProductId");
  EXPECT_EQ(type->FindFieldByNumber(61)->json_name(), "hatchmereAddedModes");
  EXPECT_EQ(type->FindFieldByNumber(37)->json_name(), "murrelGuestModeEnabled");

  // Every `_source` field has the type Source, and every "tagged by" number
  // names one.
  for (int i = 0; i < type->field_count(); ++i) {
    // The suffix test includes the underscore, so field 1, named plain source, is not examined
    // here; its type is covered by its row above.
    const auto* field = type->field(i);
    if (field->name().ends_with("_source")) {
      EXPECT_EQ(field_table::typeOf(field), kSource) << field->name();
    }
  }
  // This goes the other way, from number to name. The list follows declaration order, which is why
  // 67 comes after 24 and 54 after 30. A new source field should be added here as well, since the
  // loop above would accept it without its number being pinned.
  for (int tag : {18, 19, 20, 21, 22, 23, 24, 67, 25, 26, 27, 28, 29, 30, 54, 31, 32, 34, 36, 38, 40, 42, 44, 46, 48,
                  50, 58, 60}) {
    const auto* field = type->FindFieldByNumber(tag);
    // The null check has to be fatal, because the next line dereferences the field. The tag is
    // printed as there is no name to show when the lookup fails.
    ASSERT_NE(field, nullptr) << tag;
    EXPECT_TRUE(field->name().ends_with("_source")) << tag;
  }

  const auto* source = Config::Source_descriptor();
  // The gaps between the values are wide, so position and number differ: value(7) is the eighth
  // entry, whose number is 2001.
  EXPECT_EQ(wt::DeclaredNumbers(source), (std::vector<int>{0, 1, 50, 100, 200, 300, 999, 2001}));
  EXPECT_EQ(source->value(7)->name(), "DYNAMIC");
  std::vector<int> reserved;  // enum ranges include their end
  for (int i = 0; i < source->reserved_range_count(); ++i) {
    // Flattening the ranges makes the result independent of how they were declared: one range from
    // 2 to 3 and two single numbers both give {2, 3}. With an exclusive end, as message ranges
    // have, the last number would be lost.
    for (int n = source->reserved_range(i)->start; n <= source->reserved_range(i)->end; ++n) reserved.push_back(n);
  }
  EXPECT_EQ(reserved, (std::vector<int>{2, 3}));
  ASSERT_EQ(source->reserved_name_count(), 2);
  EXPECT_EQ(source->reserved_name(0), "ENVIRONMENT");
  EXPECT_EQ(source->reserved_name(1), "COMMAND_LINE_FLAG");
}

TEST(PrivacyContextConfigSchemaTest, JlsDataCacheFields) {
  const auto* type = Config::JlsDataCache::descriptor();
  // The cache holds three records, each followed by a fixed64 fingerprint of its own. The first
  // pair carries the numbers 7 and 8 yet is declared ahead of 3 to 6, so the rows start with it.
  field_table::ExpectFields(
      type, {
                {7, "origin_product_id_update", kUpdate, 'o', "", false},
                {8, "origin_product_id_update_fingerprint", "fixed64", 'o', "", false},
                {3, "semantic_purpose_setter_metadata",
                 "privacy.data_flow.job_level_sensor.proto.SemanticPurposeSetterMetadata", 'o', "", false},
                {4, "semantic_purpose_setter_metadata_fingerprint", "fixed64", 'o', "", false},
                {5, "processing_purpose_setter_metadata", kUpdate, 'o', "", false},
                {6, "processing_purpose_setter_metadata_fingerprint", "fixed64", 'o', "", false},
            });
  // Numbers and names are reserved separately. Reserving 1 and 2 protects the binary format, and
  // reserving the two old names keeps them from returning in JSON or text under another number.
  EXPECT_EQ(wt::ReservedNumbers(type), (std::vector<int>{1, 2}));
  ASSERT_EQ(type->reserved_name_count(), 2);
  EXPECT_EQ(type->reserved_name(0), "product_id_setter_metadata");
  EXPECT_EQ(type->reserved_name(1), "product_id_setter_metadata_fingerprint");
}

TEST(PrivacyContextConfigSchemaTest, Bytes) {
  Config unknown;
  // 08 07 is field 1 with the value 7, which Source does not define. The enum is closed, so the
  // parser puts the number among the unknown fields instead of the field: has_source() stays false
  // and the getter returns the default. Encoding writes unknown fields out again, so the input
  // bytes are preserved.
  ASSERT_TRUE(wt::ParsePartial("08 07", unknown));
  EXPECT_FALSE(unknown.has_source());
  EXPECT_EQ(unknown.source(), Config::SOURCE_UNSPECIFIED);
  EXPECT_FALSE(unknown.GetReflection()->GetUnknownFields(unknown).empty());
  EXPECT_EQ(wt::Encode(unknown), "08 07");

  Config product;
  // Product id 0 is a real setting here, distinct from an absent one. Presence is tracked, so the
  // zero is written as tag 10 and value 00.
  product.set_origin_product_id(0);
  EXPECT_TRUE(product.has_origin_product_id());
  EXPECT_EQ(wt::Encode(product), "10 00");

  Config purposes;
  // The casts let the test choose purposes by number, so the expected bytes can be read off
  // directly: 1A is field 3 as a packed list, 02 its length, then 01 and 12, which is 18 in hex.
  purposes.add_processing_purpose(static_cast<data_governance::attributes::ProcessingPurpose::Purpose>(1));
  purposes.add_processing_purpose(static_cast<data_governance::attributes::ProcessingPurpose::Purpose>(18));
  EXPECT_EQ(wt::Encode(purposes), "1A 02 01 12");

  DarkLaunchDefault wrapper;
  // Two levels of tags appear here. 42 is field 8 of DarkLaunchDefault with a length of four;
  // inside it 82 01 is field 16 of the wrapper, then the list length 1 and the purpose 5.
  wrapper.mutable_processing_purpose_wrapper()->add_processing_purpose(
      static_cast<data_governance::attributes::ProcessingPurpose::Purpose>(5));
  EXPECT_EQ(wt::Encode(wrapper), "42 04 82 01 01 05");
  DarkLaunchDefault remove;
  // The call is made for its side effect: it creates the empty marker and so selects it. The bytes
  // are the tag of field 7, (7 << 3) | 2 = hex 3A, and a length of zero.
  remove.mutable_remove_processing_purpose();
  EXPECT_EQ(wt::Encode(remove), "3A 00");

  proto2::bridge::MessageSet set;
  // B0 FC 98 EC 01 is the varint of 495337008, the extension's number. It sits in the item group
  // between 0B and 0C, followed by 1A 02 and the two-byte payload 08 01, which is inactive_reason
  // set to 1.
  set.MutableExtension(PrivacyContextDefaultTraceInfo::message_set_extension)
      ->set_inactive_reason(PrivacyContextDefaultTraceInfo::REASON_CONFIG_DISABLED_OR_ABSENT);
  EXPECT_EQ(wt::Encode(set), "0B 10 B0 FC 98 EC 01 1A 02 08 01 0C");
  proto2::bridge::MessageSet back;
  // Reading the same bytes back shows that the type id leads the parser to the typed extension, so
  // the payload does not end up as unknown data.
  ASSERT_TRUE(wt::ParsePartial("0B 10 B0 FC 98 EC 01 1A 02 08 01 0C", back));
  ASSERT_TRUE(back.HasExtension(PrivacyContextDefaultTraceInfo::message_set_extension));
  EXPECT_EQ(back.GetExtension(PrivacyContextDefaultTraceInfo::message_set_extension).inactive_reason(),
            PrivacyContextDefaultTraceInfo::REASON_CONFIG_DISABLED_OR_ABSENT);
}

TEST(PrivacyContextConfigSchemaTest, OneofsKeepTheLastMember) {
  Config config;
  config.set_pellar_run_uid(1);
  // Setting the second member clears the first, and the next step does the same in the other
  // direction. Code that sets both ids therefore keeps only the one set last.
  config.set_custom_execution_id(2);
  EXPECT_FALSE(config.has_pellar_run_uid());
  EXPECT_EQ(config.execution_id_case(), Config::kCustomExecutionId);
  config.set_pellar_run_uid(3);
  EXPECT_FALSE(config.has_custom_execution_id());
  EXPECT_EQ(config.execution_id_case(), Config::kPellarRunUid);

  // This one-of has a single member. Even the value 0 selects it, so the case tells a location of
  // 0 apart from no location at all.
  config.set_origin_logical_cloud_location(static_cast<data_residency::mapping::cloud::CloudDataResidencyLocation>(0));
  EXPECT_EQ(config.origin_logical_location_case(), Config::kOriginLogicalCloudLocation);

  DarkLaunchDefault d;
  // The four one-ofs of this record are tried in turn on the same object. The product id goes from
  // value to marker and back to value, so replacement is seen both ways between a scalar and a
  // message.
  d.set_default_product_id(5);
  d.mutable_remove_product_id();
  EXPECT_EQ(d.dark_launch_product_id_case(), DarkLaunchDefault::kRemoveProductId);
  d.set_default_product_id(6);
  EXPECT_EQ(d.dark_launch_product_id_case(), DarkLaunchDefault::kDefaultProductId);
  d.mutable_remove_semantic_purpose();
  d.set_semantic_purpose(static_cast<pattributes::SemanticPurpose>(1));
  EXPECT_EQ(d.dark_launch_semantic_purpose_case(), DarkLaunchDefault::kSemanticPurpose);
  // Merely creating the empty wrapper selects it, and the marker then takes its place. An empty
  // purpose list and a removal are thus different states.
  d.mutable_processing_purpose_wrapper();
  d.mutable_remove_processing_purpose();
  EXPECT_EQ(d.dark_launch_processing_purpose_case(), DarkLaunchDefault::kRemoveProcessingPurpose);
  d.mutable_remove_dma52_cross_use_offered_together();
  // False is a value like any other here: it replaces the marker and occupies the one-of, so it
  // differs both from a removal and from an empty one-of.
  d.set_dma52_cross_use_offered_together(false);
  EXPECT_EQ(d.dark_launch_dma52_cross_use_offered_together_case(), DarkLaunchDefault::kDma52CrossUseOfferedTogether);
}

TEST(PrivacyContextConfigSchemaTest, TraceBuilderAndTestConfig) {
  // With no member given, the builder leaves both fields unset and the record encodes to nothing.
  EXPECT_EQ(wt::Encode(PrivacyContextDefaultTraceInfoBuilder{}.Build()), "");
  // Both members are given, so both are written: 08 02 is the reason and 10 00 the product id. The
  // id of 0 must not be taken for a missing one.
  EXPECT_EQ(wt::Encode(PrivacyContextDefaultTraceInfoBuilder{
                           .inactive_reason = PrivacyContextDefaultTraceInfo::REASON_EXISTING_ORIGIN_PRODUCT_ID,
                           .existing_product_id = 0}
                           .Build()),
            "08 02 10 00");
  // An explicit std::nullopt leaves the reason unset, so only field 2 is written. 300 needs two
  // varint bytes: AC holds the low seven bits, 44, and 02 adds 2 * 128 = 256.
  const PrivacyContextDefaultTraceInfo product = PrivacyContextDefaultTraceInfoBuilder{.inactive_reason = std::nullopt, .existing_product_id = 300}.Build();
  EXPECT_FALSE(product.has_inactive_reason());
  EXPECT_EQ(wt::Encode(product), "10 AC 02");

  // The getters return the schema's defaults for unset fields, and reading them does not make the
  // fields present, so the encoding stays empty.
  const PrivacyContextDefaultTestConfig test;
  EXPECT_FALSE(test.test_mode());
  EXPECT_EQ(test.host_kind(), production::machine_locality::Host::UNKNOWN);
  EXPECT_EQ(wt::Encode(test), "");
}

}  // namespace
}  // namespace privacy::context
