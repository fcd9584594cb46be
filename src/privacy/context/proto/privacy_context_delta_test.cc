// The delta trace record: its 42 fields in declaration order, the action
// values in theirs, and its place in a message set.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "privacy/context/proto/privacy_context_delta.pb.h"
#include "privacy/context/proto/privacy_context_delta_schema.h"
#include "security/credentials/proto/wire_testing.h"

namespace privacy::context {
namespace {

namespace wt = security::wire_testing;
using google::protobuf::FieldDescriptor;
using Delta = PrivacyContextDeltaTraceInfo;

// Compares the trace record's generated descriptors with hand-written tables, then checks its
// bytes. The first two tests list fields and enum values in declaration order, so a row's position
// matters as much as its number. The last test encodes a record alone, then carries another
// through a message set and reads it back. The tests share no state: each starts by registering
// the schema, so the registration call has to accept being repeated within one process.
TEST(PrivacyContextDeltaSchemaTest, FieldsInDeclarationOrder) {
  InitPrivacyContextDeltaSchema();
  const auto* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("privacy/context/proto/privacy_context_delta.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(wt::Imports(file), std::vector<std::string>{"net/proto2/bridge/proto/message_set.proto"});
  EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::CODE_SIZE);
  const auto I32 = FieldDescriptor::TYPE_INT32;
  const auto I64 = FieldDescriptor::TYPE_INT64;
  const auto B = FieldDescriptor::TYPE_BOOL;
  const auto E = FieldDescriptor::TYPE_ENUM;
  // Rows follow the order in which the schema declares the fields, not their numbers: product_id
  // is number 2 but sits at index 0, and is_numora_root_handle is number 19 but comes last. A new
  // field needs its row at the matching position.
  const struct {
    int number;
    const char* name;
    FieldDescriptor::Type type;
  } kFields[] = {
      {2, "product_id", I32}, {14, "product_id_successful", B}, {3, "prev_product_id", I32},
      {6, "primary_compliance_controls_aldune", B}, {7, "processing_purpose", I32},
      {28, "injected_semantic_purpose", I32}, {39, "injected_limited_manual_access", B},
      {40, "injected_velmor_cloud_platform_infrastructure", B}, {41, "personal_intelligence_hints_bitset", I64},
      {42, "personal_intelligence_hints_bitset_value", B}, {43, "personal_intelligence_hints_bitset_index", I32},
      {8, "kesvane_approval_id", I64}, {27, "harnis_approval_id", I64},
      {9, "dma52_cross_use_offered_together", B}, {10, "primary_compliance_controls_quillop", B},
      {11, "promise_of_enforcement_return_policy", I32}, {31, "promise_of_enforcement_store_policy", I32},
      {12, "request_policy_enforcement_policy", I32}, {13, "dma52_processing_type", I32},
      {15, "ads_processing_purpose", I32}, {16, "post_access_filtering", B},
      {30, "post_access_filtering_policy", I32}, {17, "compliance_controls_type", I32},
      {18, "compliance_controls_visitor", B}, {21, "compliance_controls_ads", B},
      {20, "request_policy_rollout_enforcement_mode", I32}, {22, "policies_breakglass", I32},
      {23, "pellar_run_uid", I64}, {24, "prev_semantic_purpose", I32}, {25, "new_semantic_purpose", I32},
      {26, "deferred_semantic_purposes", I32}, {29, "origin_logical_location", I32}, {32, "evaluation_id", I64},
      {34, "dark_launch_evaluation_applied", B}, {35, "cuot_policies_bitset", B},
      {36, "cuot_policies_bitset_index", I32}, {37, "bitfield_value", B}, {38, "bitfield_value_index", I32},
      {4, "language", E}, {5, "action", E}, {55, "sub_action", E}, {19, "is_numora_root_handle", B},
  };
  const auto* type = Delta::descriptor();
  // This has to end the test on a mismatch, because the loop below takes its bound from the
  // descriptor and uses it to index kFields; one extra field would read past the 42 rows.
  ASSERT_EQ(type->field_count(), 42);
  for (int i = 0; i < type->field_count(); ++i) {
    const auto* field = type->field(i);
    SCOPED_TRACE(kFields[i].name);
    EXPECT_EQ(field->number(), kFields[i].number);
    EXPECT_EQ(field->name(), kFields[i].name);
    EXPECT_EQ(field->type(), kFields[i].type);
    // Number 26, deferred_semantic_purposes, is the one list in the record; the other 41 fields
    // are singular.
    EXPECT_EQ(field->label(), field->number() == 26 ? FieldDescriptor::LABEL_REPEATED : FieldDescriptor::LABEL_OPTIONAL);
  }
  // These 13 numbers and the 42 fields together cover 1 to 55 exactly, so a field that takes one
  // of the gaps has to leave this list and join the table.
  for (int unused : {1, 33, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54}) {
    EXPECT_EQ(type->FindFieldByNumber(unused), nullptr) << unused;
  }
  EXPECT_EQ(type->FindFieldByNumber(4)->enum_type(), Delta::Language_descriptor());
  // sub_action draws on the same enum as action, so a value added to Action is available to both
  // fields.
  EXPECT_EQ(type->FindFieldByNumber(55)->enum_type(), Delta::Action_descriptor());
  EXPECT_EQ(wt::DeclaredNumbers(Delta::Language_descriptor()), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(Delta::Language_descriptor()->value(0)->name(), "LANGUAGE_UNKNOWN");
}

TEST(PrivacyContextDeltaSchemaTest, ActionValuesInDeclarationOrder) {
  InitPrivacyContextDeltaSchema();
  // The 65 numbers cover 0 to 69 except 51 to 55. Their order is that of the declarations, so a
  // new value goes where the schema puts it, not at its numeric place.
  const std::vector<int> kNumbers = {0,  1,  3,  35, 43, 44, 2,  4,  8,  21, 20, 36, 12, 23, 46, 5,  63,
                                     6,  29, 14, 15, 30, 40, 42, 41, 7,  16, 38, 62, 9,  27, 48, 45, 13,
                                     17, 39, 47, 50, 25, 26, 37, 49, 10, 11, 18, 32, 19, 33, 22, 34, 28,
                                     24, 31, 56, 57, 58, 59, 64, 60, 61, 65, 66, 67, 68, 69};
  const auto* actions = Delta::Action_descriptor();
  EXPECT_EQ(wt::DeclaredNumbers(actions), kNumbers);
  // index is a position in the declaration, not an enum number: index 16 is the seventeenth entry
  // of kNumbers, which is 63, and index 64 is the last, 69.
  const struct {
    int index;
    const char* name;
  } kNames[] = {{0, "ACTION_UNKNOWN"},         {2, "DEFAULT_ORIGIN_PRODUCT_ID"},
                {16, "CLEAR_PROCESSING_PURPOSE"}, {40, "CLEAR_DMA52_POLICY_BREAKGLASS"},
                {52, "ADD_REQUEST_POLICY_ENFORCEMENT_DISCOVERY"}, {64, "SET_PERSONAL_INTELLIGENCE_HINTS_BITSET"}};
  for (const auto& row : kNames) EXPECT_EQ(actions->value(row.index)->name(), row.name);
}

TEST(PrivacyContextDeltaSchemaTest, EncodingAndMessageSetItem) {
  InitPrivacyContextDeltaSchema();
  Delta only_action;
  only_action.set_action(Delta::SET_ORIGIN_PRODUCT_ID);
  // action is field 5 with a varint value, so its tag is 5 << 3 = 40, hexadecimal 28, followed by
  // the value 1.
  EXPECT_EQ(wt::Encode(only_action), "28 01");
  std::vector<const FieldDescriptor*> set;
  // ListFields returns the fields that are set, so a single entry shows that setting action does
  // not make language or sub_action present.
  only_action.GetReflection()->ListFields(only_action, &set);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0]->number(), 5);

  proto2::bridge::MessageSet items;
  // The message set creates and owns the record; the pointer must not outlive items.
  Delta* record = items.MutableExtension(Delta::message_set_extension);
  record->set_language(Delta::LANGUAGE_THREE);
  record->set_action(Delta::DEFAULT_ORIGIN_PRODUCT_ID);
  record->set_product_id(7);
  proto2::bridge::MessageSet back;
  ASSERT_TRUE(back.ParseFromString(items.SerializeAsString()));
  ASSERT_TRUE(back.HasExtension(Delta::message_set_extension));
  EXPECT_EQ(back.GetExtension(Delta::message_set_extension).product_id(), 7);
  // The lookup goes by the extended type and the number together, since extension numbers are
  // unique only within one extended message.
  const auto* ext = google::protobuf::DescriptorPool::generated_pool()->FindExtensionByNumber(
      proto2::bridge::MessageSet::descriptor(), 518215928);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->full_name(), "privacy.context.PrivacyContextDeltaTraceInfo.message_set_extension");
}

}  // namespace
}  // namespace privacy::context
