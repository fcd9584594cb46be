// The request context as the pool registers it (fields, packing, presence,
// unknown numbers), and its four null-safe readers.
#include "privacy/ptoken/public/core/request_context.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <cctype>
#include <string>
#include <vector>

#include "privacy/ptoken/public/core/request_context_schema.h"
#include "security/credentials/proto/wire_testing.h"

namespace ptoken {
namespace {

namespace wt = security::wire_testing;
using google::protobuf::FieldDescriptor;
using Purpose = privacy::data_governance::attributes::ProcessingPurpose;

// "murrel_guest_mode_enabled" -> "murrelGuestModeEnabled".
std::string LowerCamel(const std::string& name) {
  std::string out;
  // Set by an underscore and consumed by the next other character. In "is_incognito" the
  // underscore is dropped and the following i becomes I, giving "isIncognito".
  bool upper = false;
  for (const char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      // The cast to unsigned char is needed because toupper is undefined for negative values other
      // than EOF, and char may be signed. Digits pass through unchanged.
      out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
      upper = false;
    }
  }
  return out;
}

// The scalar type's name, or the full name of the enum or message type.
std::string TypeName(const FieldDescriptor& field) {
  // Enum and message types are tested first, because type_name() would give only the generic words
  // "enum" or "message" for them.
  if (field.enum_type() != nullptr) return field.enum_type()->full_name();
  if (field.message_type() != nullptr) return field.message_type()->full_name();
  return field.type_name();
}

TEST(RequestContextTest, FileRegisteredAfterItsEightImports) {
  InitRequestContextSchema();
  const auto* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("privacy/ptoken/public/core/request_context.proto");
  ASSERT_NE(file, nullptr);
  // Later tests rest on proto2 rules: singular fields track presence, and undeclared enum numbers
  // are kept as unknown fields.
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::CODE_SIZE);
  const std::vector<std::string> kImports = {
      "privacy/ptoken/public/core/request_context_defs.proto",
      "privacy/ptoken/public/core/logical_policy.proto",
      "privacy/data_governance/attributes/proto/purpose.proto",
      "privacy/pattributes/public/proto/semantic_purpose.proto",
      "privacy/ads/user_data_enforcement/data-usage.proto",
      "dataresidency/mapping/cloud/cloud_locations_enum.proto",
      "privacy/pattributes/public/proto/geo_location_lookup_status.proto",
      "privacy/context/proto/privacy_attributes_setter.proto",
  };
  // Collected into a list so that one comparison checks the number, the names and the order of the
  // imports.
  std::vector<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  EXPECT_EQ(imports, kImports);
  EXPECT_EQ(file->message_type_count(), 1);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
}

TEST(RequestContextTest, FieldsInDeclarationOrder) {
  // Shared by the rows that hold logical policies, since the enum is nested inside the
  // LogicalPolicy message and its full name includes both.
  constexpr char kPolicy[] = "ptoken.LogicalPolicy.Enum";
  // Rows are in declaration order, which is how the descriptor numbers its fields by index. That
  // differs from numeric order at the end, where 26, 27 and 39 come after 100. A field added to
  // the proto needs a row at the same position.
  const struct {
    int number;
    const char* name;
    std::string type;
    bool repeated;  // and then packed
    bool deprecated;
  } kFields[] = {
      {1, "murrel_guest_mode_enabled", "bool", false, false},
      {2, "murrel_is_subject_to_minor_mode_restrictions_for_guests", "bool", false, false},
      {3, "murrel_user_identity_is_ambiguous", "bool", false, false},
      {4, "murrel_pocket_is_enabled", "bool", false, false},
      {5, "murrel_pocket_triggered_features", "ptoken.MurrelPocketFeature", true, false},
      {6, "murrel_request_acceptance_status", "ptoken.MurrelRequestAcceptanceStatus", false, false},
      {7, "essential_use_consent_state", "ptoken.EssentialUseConsentState", false, false},
      {8, "user_sign_in_state", "ptoken.UserSignInState", false, true},
      {9, "is_dark_launch_request", "bool", false, false},
      {10, "murrel_surface_restriction", "ptoken.MurrelSurfaceRestriction", false, false},
      {11, "quenby_privacy_enhanced_player_type", "ptoken.QuenbyPrivacyEnhancedPlayerType", false, false},
      {12, "quenby_autoplay_embedded_playback", "bool", false, false},
      {13, "origin_associated_product_id", "int32", false, false},
      {14, "search_is_in_emergency_critical_only_mode", "bool", false, false},
      {15, "poe_enforced_return_policies", kPolicy, true, false},
      {16, "processing_purpose", "privacy.data_governance.attributes.ProcessingPurpose.Purpose", true, false},
      {17, "origin_is_end_user", "bool", false, false},
      {18, "dma52_cross_use_offered_together", "bool", false, false},
      {19, "request_policy_enforcement", kPolicy, true, true},
      {20, "dma52_processing_type", "ptoken.Dma52ProcessingType", false, false},
      {21, "ads_processing_purpose", "privacy.ads.user_data_enforcement.DataUsage", true, false},
      {22, "caddow_request_time_user_history_setting", "ptoken.CaddowUserHistorySetting", false, false},
      {23, "request_policy_rollout_enforcement_mode", "ptoken.PolicyRolloutEnforcementMode", true, false},
      {24, "is_incognito", "bool", false, false},
      {25, "policies_breakglass", kPolicy, true, false},
      {28, "origin_logical_cloud_location", "data_residency.mapping.cloud.CloudDataResidencyLocation", false, false},
      {30, "dataset_product_ids", "int32", true, true},
      {31, "geo_location_lookup_status", "pattributes.external.GeoLocationLookupStatus", false, false},
      {32, "policies_breakglass_still_evaluated", kPolicy, true, false},
      {33, "paf_enforced_return_policies", kPolicy, true, false},
      {34, "signed_out_epd_eligibility", "ptoken.EpdEligibility", false, false},
      {35, "semantic_purpose", "pattributes.SemanticPurpose", false, false},
      {36, "deferred_semantic_purposes", "pattributes.SemanticPurpose", true, false},
      {37, "quenby_is_incognito", "bool", false, false},
      {38, "poe_enforced_store_policies", kPolicy, true, false},
      {100, "privacy_attributes_setter", "privacy.context.PrivacyAttributesSetter", false, false},
      {26, "bitfield_value", "bytes", false, false},
      {27, "bitfield_set", "bytes", false, false},
      {39, "cuot_policies_bitset", "uint64", false, false},
  };
  const auto* context = PRequestContext::descriptor();
  // Guards the indexing below: a field without a row would otherwise read past the table.
  ASSERT_EQ(context->field_count(), static_cast<int>(std::size(kFields)));
  for (int i = 0; i < context->field_count(); ++i) {
    const auto& want = kFields[i];
    const FieldDescriptor* field = context->field(i);
    SCOPED_TRACE(want.name);
    EXPECT_EQ(field->number(), want.number);
    EXPECT_EQ(field->name(), want.name);
    EXPECT_EQ(TypeName(*field), want.type);
    // No field may be required, so a message with nothing set is complete.
    EXPECT_EQ(field->label(), want.repeated ? FieldDescriptor::LABEL_REPEATED : FieldDescriptor::LABEL_OPTIONAL);
    // Packing is tied to repetition: a repeated field added without the packed option fails here,
    // because proto2 does not pack by default.
    EXPECT_EQ(field->is_packed(), want.repeated);
    EXPECT_EQ(field->options().deprecated(), want.deprecated);
    // Singular fields report whether they were set, even to 0; repeated fields have only a size.
    EXPECT_EQ(field->has_presence(), !want.repeated);
    EXPECT_FALSE(field->has_default_value());
    EXPECT_EQ(field->json_name(), LowerCamel(field->name()));
    // Field 28 is the sole member of a oneof, and the other fields must stay outside one.
    EXPECT_EQ(field->containing_oneof() != nullptr, want.number == 28);
  }
  // Two literal names check the JSON names without going through LowerCamel, so a mistake in that
  // helper cannot hide on both sides of the comparison.
  EXPECT_EQ(context->FindFieldByNumber(1)->json_name(), "murrelGuestModeEnabled");
  EXPECT_EQ(context->FindFieldByNumber(15)->json_name(), "poeEnforcedReturnPolicies");
  ASSERT_EQ(context->reserved_range_count(), 1);
  EXPECT_EQ(context->reserved_range(0)->start, 29);
  // The end is exclusive, so the range 29 to 30 reserves the single number 29.
  EXPECT_EQ(context->reserved_range(0)->end, 30);
  ASSERT_EQ(context->oneof_decl_count(), 1);
  EXPECT_EQ(context->oneof_decl(0)->name(), "origin_logical_location");
  EXPECT_EQ(context->oneof_decl(0)->field_count(), 1);
  EXPECT_EQ(context->extension_range_count(), 0);
  EXPECT_EQ(context->nested_type_count(), 0);
  EXPECT_EQ(context->enum_type_count(), 0);
  // Options that serialise to no bytes have nothing set, so this covers every message option at
  // once.
  EXPECT_EQ(context->options().ByteSizeLong(), 0u);
}

TEST(RequestContextTest, FieldBytes) {
  PRequestContext purposes;
  purposes.add_processing_purpose(Purpose::PROVISION_OF_SERVICE);
  purposes.add_processing_purpose(Purpose::PROVISION_OF_SERVICE_INFRASTRUCTURE);
  PRequestContext product;
  // Setting a field to 0 still marks it present, so it is written as 68 00: tag 104 is field 13 as
  // a varint, followed by the value 0.
  product.set_origin_associated_product_id(0);
  PRequestContext semantic;
  semantic.set_semantic_purpose(pattributes::SEMANTIC_PURPOSE_UNSPECIFIED);
  PRequestContext location;
  // A oneof member is written whenever it is the active case, even with value 0.
  location.set_origin_logical_cloud_location(data_residency::mapping::cloud::CloudDataResidencyLocation(0));
  PRequestContext bits;
  // The explicit length 2 is needed because the data starts with a zero byte; building the string
  // from the pointer alone would stop there and give an empty string.
  bits.set_bitfield_value(std::string("\x00\x02", 2));
  bits.set_bitfield_set(std::string("\x00\x02", 2));
  PRequestContext cuot;
  cuot.set_cuot_policies_bitset(1);
  PRequestContext setter;
  setter.mutable_privacy_attributes_setter()->set_source_pipeline_guri(1);
  // Tags are varints with the low seven bits first. 82 01 is 2 + 128 = 130, which is field 16 with
  // wire type 2; then come length 2 and the values 1 and 18. A2 06 is 34 + 6 * 128 = 802, field
  // 100 with length 5, and inside it 1D is field 3 as a little-endian fixed32 holding 1.
  wt::ExpectEncodings({
      {"processing purposes", purposes, "82 01 02 01 12"},
      {"product id 0", product, "68 00"},
      {"semantic purpose 0", semantic, "98 02 00"},
      {"cloud location 0", location, "E0 01 00"},
      {"bit fields", bits, "D2 01 02 00 02 DA 01 02 00 02"},
      {"policies bit set", cuot, "B8 02 01"},
      {"setter", setter, "A2 06 05 1D 01 00 00 00"},
  });

  EXPECT_TRUE(product.has_origin_associated_product_id());
  const PRequestContext empty;
  EXPECT_FALSE(empty.has_origin_associated_product_id());
  // Reads the same 0 as the message that set it explicitly, so the has_ call is the only way to
  // tell them apart.
  EXPECT_EQ(empty.origin_associated_product_id(), 0);

  semantic.clear_semantic_purpose();
  EXPECT_FALSE(semantic.has_semantic_purpose());
  // Clearing removes the presence mark as well as the value, so the tag is no longer written.
  EXPECT_EQ(wt::Encode(semantic), "");

  EXPECT_EQ(location.origin_logical_location_case(), PRequestContext::kOriginLogicalCloudLocation);
  // Clears the oneof as a whole, whichever member is active; the getter then falls back to 0.
  location.clear_origin_logical_location();
  EXPECT_EQ(location.origin_logical_location_case(), PRequestContext::ORIGIN_LOGICAL_LOCATION_NOT_SET);
  EXPECT_EQ(static_cast<int>(location.origin_logical_cloud_location()), 0);
  EXPECT_EQ(wt::Encode(location), "");
}

TEST(RequestContextTest, RepeatedFieldsReadBothEncodingsAndWritePacked) {
  // Covers the twelve repeated fields of the message. The expanded form repeats a varint tag
  // before each value, and the packed form has one tag, a length and the values. For field 5, 28
  // is 5 * 8 + 0 and 2A is 5 * 8 + 2.
  const struct {
    int number;
    const char* expanded;
    const char* packed;
  } kLists[] = {
      {5, "28 01 28 02", "2A 02 01 02"},
      {15, "78 01 78 02", "7A 02 01 02"},
      {16, "80 01 01 80 01 02", "82 01 02 01 02"},
      {19, "98 01 01 98 01 02", "9A 01 02 01 02"},
      {21, "A8 01 01 A8 01 02", "AA 01 02 01 02"},
      {23, "B8 01 01 B8 01 02", "BA 01 02 01 02"},
      {25, "C8 01 01 C8 01 02", "CA 01 02 01 02"},
      {30, "F0 01 01 F0 01 02", "F2 01 02 01 02"},
      {32, "80 02 01 80 02 02", "82 02 02 01 02"},
      {33, "88 02 01 88 02 02", "8A 02 02 01 02"},
      {36, "A0 02 01 A0 02 02", "A2 02 02 01 02"},
      {38, "B0 02 01 B0 02 02", "B2 02 02 01 02"},
  };
  for (const auto& row : kLists) {
    SCOPED_TRACE(row.number);
    const FieldDescriptor* field = PRequestContext::descriptor()->FindFieldByNumber(row.number);
    ASSERT_NE(field, nullptr);
    PRequestContext context;
    ASSERT_TRUE(wt::ParsePartial(row.expanded, context));
    const auto* reflection = context.GetReflection();
    // Relies on 1 and 2 being declared in each enum used here: an undeclared number would go to
    // the unknown fields and leave the list shorter than 2.
    ASSERT_EQ(reflection->FieldSize(context, field), 2);
    for (int i = 0; i < 2; ++i) {
      // Reflection getters must match the field's type. Field 30 is the int32 list in this table,
      // and the other rows are enums, read as plain ints so that both kinds compare alike.
      const int value = field->enum_type() != nullptr ? reflection->GetRepeatedEnumValue(context, field, i)
                                                       : reflection->GetRepeatedInt32(context, field, i);
      EXPECT_EQ(value, i + 1);
    }
    // Whichever form was read, the output is packed, so the bytes change from the expanded to the
    // packed column.
    EXPECT_EQ(wt::Encode(context), row.packed);
  }
  // Two packed runs of one field make one list.
  PRequestContext runs;
  // 7A is field 15 with wire type 2. The first run has length 1 and holds 13, the second has
  // length 2 and holds 1 and 13, so the joined list is 13, 1, 13 with its duplicate kept.
  ASSERT_TRUE(wt::ParsePartial("7A 01 0D 7A 02 01 0D", runs));
  EXPECT_EQ(GetPoeEnforcedReturnPolicies(&runs),
            (std::vector<LogicalPolicy::Enum>{LogicalPolicy::NO_ADS_ACCESS, LogicalPolicy::DMA52,
                                              LogicalPolicy::NO_ADS_ACCESS}));
}

TEST(RequestContextTest, EmptyMessageReadsZeroEverywhere) {
  const PRequestContext empty;
  const auto* reflection = empty.GetReflection();
  const auto* context = PRequestContext::descriptor();
  int enum_fields = 0;
  for (int i = 0; i < context->field_count(); ++i) {
    const FieldDescriptor* field = context->field(i);
    SCOPED_TRACE(field->name());
    // HasField is valid only for singular fields, so repeated ones are checked by size and
    // skipped.
    if (field->is_repeated()) {
      EXPECT_EQ(reflection->FieldSize(empty, field), 0);
      continue;
    }
    EXPECT_FALSE(reflection->HasField(empty, field));
    if (field->enum_type() != nullptr) {
      // The default of a proto2 enum field is the first declared value, so this also requires each
      // of these enums to begin with its 0 value.
      EXPECT_EQ(reflection->GetEnumValue(empty, field), 0);
      ++enum_fields;
    }
  }
  // Counts the singular enum fields, from 6, 7 and 8 up to 34 and 35. It shows that the branch
  // above really ran, and it must be raised when another such field is added.
  EXPECT_EQ(enum_fields, 11);
}

TEST(RequestContextTest, UnknownNumbersAreKeptAndWrittenBack) {
  // E8 01 is 104 + 128 = 232, field 29 as a varint. 80 01 is 128, field 16 as a varint, and 63 is
  // 99: a known field whose value the enum does not declare.
  const struct {
    const char* name;
    const char* bytes;
  } kUnknown[] = {
      {"reserved field 29", "E8 01 01"},
      {"undeclared processing purpose 99", "80 01 63"},
  };
  for (const auto& row : kUnknown) {
    SCOPED_TRACE(row.name);
    PRequestContext context;
    ASSERT_TRUE(wt::ParsePartial(row.bytes, context));
    EXPECT_EQ(context.GetReflection()->GetUnknownFields(context).field_count(), 1);
    // For the second row this shows that 99 stays out of the list, so readers never see a number
    // the enum lacks.
    EXPECT_TRUE(GetProcessingPurpose(&context).empty());
    // Unknown varints are written back with a tag of their own, which is why the second row
    // returns in expanded form although field 16 is packed.
    EXPECT_EQ(wt::Encode(context), row.bytes);
  }
}

TEST(RequestContextTest, ReadersAnswerAnAbsentContext) {
  EXPECT_TRUE(GetPoeEnforcedReturnPolicies(nullptr).empty());
  EXPECT_TRUE(GetProcessingPurpose(nullptr).empty());
  EXPECT_FALSE(HasSemanticPurpose(nullptr));
  EXPECT_EQ(GetSemanticPurpose(nullptr), pattributes::SEMANTIC_PURPOSE_UNSPECIFIED);

  PRequestContext context;
  // An empty context must give the same answer as a null one.
  EXPECT_TRUE(GetPoeEnforcedReturnPolicies(&context).empty());
  for (const auto policy : {LogicalPolicy::NO_ADS_ACCESS, LogicalPolicy::DMA52, LogicalPolicy::NO_ADS_ACCESS}) {
    context.add_poe_enforced_return_policies(policy);
  }
  EXPECT_EQ(GetPoeEnforcedReturnPolicies(&context),
            (std::vector<LogicalPolicy::Enum>{LogicalPolicy::NO_ADS_ACCESS, LogicalPolicy::DMA52,
                                              LogicalPolicy::NO_ADS_ACCESS}));
  // Added with the larger number first, so a reader that sorted the list would fail the comparison
  // below.
  context.add_processing_purpose(Purpose::PROVISION_OF_SERVICE_INFRASTRUCTURE);
  context.add_processing_purpose(Purpose::PROVISION_OF_SERVICE);
  EXPECT_EQ(GetProcessingPurpose(&context),
            (std::vector<Purpose::Purpose>{Purpose::PROVISION_OF_SERVICE_INFRASTRUCTURE, Purpose::PROVISION_OF_SERVICE}));

  // The rows share one context and run in order: "cleared" has to follow "five" so that there is a
  // stored value for the clear to remove.
  const struct {
    const char* name;
    int set;  // -1: cleared
    bool has;
    int value;
  } kSemantic[] = {
      {"zero", 0, true, 0},
      {"five", 5, true, 5},
      {"cleared", -1, false, 0},
  };
  for (const auto& row : kSemantic) {
    SCOPED_TRACE(row.name);
    if (row.set < 0) {
      context.clear_semantic_purpose();
    } else {
      // The number should be one the enum declares, since generated setters for proto2 enums
      // assert this in debug builds.
      context.set_semantic_purpose(static_cast<pattributes::SemanticPurpose>(row.set));
    }
    EXPECT_EQ(HasSemanticPurpose(&context), row.has);
    // Rows "zero" and "cleared" both read 0 here, and only the presence check above tells them
    // apart.
    EXPECT_EQ(static_cast<int>(GetSemanticPurpose(&context)), row.value);
  }
}

}  // namespace
}  // namespace ptoken
