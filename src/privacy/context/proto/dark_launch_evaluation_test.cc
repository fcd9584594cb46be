// The dark-launch evaluation: its slots and markers, packed lists, and open
// purpose enums that keep unnamed numbers.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>
#include <vector>

#include "core/schema/schema_names.h"
#include "privacy/context/proto/dark_launch_evaluation.pb.h"
#include "privacy/context/proto/dark_launch_evaluation_schema.h"
#include "security/credentials/proto/wire_testing.h"

namespace privacy::context {
namespace {

namespace wt = security::wire_testing;
using google::protobuf::DescriptorPool;
using privacy::data_governance::attributes::ProcessingPurpose;

// Pins the registered shape and the wire bytes of DarkLaunchEvaluation: its imports, its one-of
// slots, its two lists and its enum fields. The tests first call InitDarkLaunchEvaluationSchema(),
// then either read the generated descriptors or pass records to and from hex through the
// wire_testing helpers. The first test fixes the field numbers and the later ones spell the same
// numbers out as tag bytes, so renumbering a field shows up in both places.
TEST(DarkLaunchEvaluationSchemaTest, RegisteredWithImportsAndSlots) {
  InitDarkLaunchEvaluationSchema();
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("privacy/context/proto/dark_launch_evaluation.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(wt::Imports(file), (std::vector<std::string>{"privacy/data_governance/attributes/proto/purpose.proto",
                                                          "privacy/pattributes/public/proto/semantic_purpose.proto"}));
  EXPECT_EQ(file->message_type_count(), 4);
  EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::CODE_SIZE);
  EXPECT_EQ(ClearField::descriptor()->field_count(), 0);
  EXPECT_EQ(RemoveField::descriptor()->field_count(), 0);
  EXPECT_EQ(wt::DeclaredNumbers(ProcessingPurposeWrapper::descriptor()), std::vector<int>{16});

  const auto* type = DarkLaunchEvaluation::descriptor();
  EXPECT_EQ(type->FindFieldByNumber(2)->json_name(), "appliedEvaluationIdxs");
  const struct {
    const char* oneof;
    std::vector<int> members;
  } kSlots[] = {
      {"dl_semantic_purpose", {3, 4, 5}},
      {"dl_processing_purpose", {6, 7, 8}},
      {"dl_origin_associated_product_id", {9, 10}},
      {"dl_dma52_cross_use_offered_together", {11, 12, 13}},
      {"dl_limited_manual_access", {14, 15, 16}},
      {"dl_cloud_processing_infrastructure", {17, 18, 19}},
  };
  // A wrong count has to stop the test here, because the loop indexes both kSlots and oneof_decl()
  // up to 5.
  ASSERT_EQ(type->oneof_decl_count(), 6);
  for (int i = 0; i < 6; ++i) {
    const auto* oneof = type->oneof_decl(i);
    SCOPED_TRACE(kSlots[i].oneof);
    EXPECT_EQ(oneof->name(), kSlots[i].oneof);
    std::vector<int> members;
    for (int j = 0; j < oneof->field_count(); ++j) members.push_back(oneof->field(j)->number());
    EXPECT_EQ(members, kSlots[i].members);
  }
  EXPECT_EQ(wt::DeclaredNumbers(type),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  // The two lists stand outside the slots, so filling them leaves whichever slot members are set
  // in place.
  EXPECT_EQ(type->FindFieldByNumber(1)->containing_oneof(), nullptr);
  EXPECT_EQ(type->FindFieldByNumber(2)->containing_oneof(), nullptr);
}

TEST(DarkLaunchEvaluationSchemaTest, ListsArePackedAndReadEitherWay) {
  InitDarkLaunchEvaluationSchema();
  DarkLaunchEvaluation ids;
  ids.add_evaluation_ids(1);
  ids.add_evaluation_ids(2);
  DarkLaunchEvaluation applied;
  applied.add_applied_evaluation_idxs(0);
  DarkLaunchEvaluation purposes;
  purposes.mutable_processing_purpose()->add_processing_purpose(ProcessingPurpose::PROVISION_OF_SERVICE);
  purposes.mutable_processing_purpose()->add_processing_purpose(ProcessingPurpose::PROVISION_OF_SERVICE_INFRASTRUCTURE);
  DarkLaunchEvaluation empty;
  // A packed list is one length-delimited field: 0A is field 1, 02 the payload length, then the
  // ids 1 and 2. An index of 0 is still written, since list elements have no default to skip. In
  // the purpose row, 32 is field 6 with five bytes inside it: tag 82 01 (field 16), length 2, then
  // the purposes 1 and 18 (hex 12).
  wt::ExpectEncodings({
      {"evaluation ids", ids, "0A 02 01 02"},
      {"applied index 0", applied, "12 01 00"},
      {"purpose list under 16", purposes, "32 05 82 01 02 01 12"},
      {"empty", empty, ""},
  });
  // Tag 08 carries one unpacked id and tag 0A a packed run. A parser must take both forms, even
  // mixed in one record, and append the elements in wire order, so the four inputs give the same
  // list.
  for (const char* hex : {"08 01 08 02", "0A 02 01 02", "08 01 0A 01 02", "0A 01 01 08 02"}) {
    SCOPED_TRACE(hex);
    DarkLaunchEvaluation back;
    ASSERT_TRUE(wt::ParsePartial(hex, back));
    EXPECT_EQ(std::vector<int64_t>(back.evaluation_ids().begin(), back.evaluation_ids().end()),
              (std::vector<int64_t>{1, 2}));
  }
}

TEST(DarkLaunchEvaluationSchemaTest, ClearMarkersAreEmptyFieldsDistinctFromAnEmptySlot) {
  InitDarkLaunchEvaluationSchema();
  const auto* type = DarkLaunchEvaluation::descriptor();
  const struct {
    int number;
    const char* bytes;
  } kMarkers[] = {
      {4, "22 00"}, {7, "3A 00"}, {12, "62 00"}, {15, "7A 00"}, {18, "92 01 00"},
  };
  // A marker is a submessage without fields, so its whole encoding is a tag and a zero length.
  // Field 4 gives (4 << 3) | 2 = hex 22, while field 18 gives 146, which needs the two tag bytes
  // 92 01.
  for (const auto& row : kMarkers) {
    const auto* field = type->FindFieldByNumber(row.number);
    SCOPED_TRACE(field->name());
    DarkLaunchEvaluation evaluation;
    // Asking for the mutable submessage is enough to make it present; nothing has to be set inside
    // it.
    evaluation.GetReflection()->MutableMessage(&evaluation, field);
    EXPECT_EQ(wt::Encode(evaluation), row.bytes);
    DarkLaunchEvaluation back;
    ASSERT_TRUE(wt::ParsePartial(row.bytes, back));
    EXPECT_TRUE(back.GetReflection()->HasField(back, field));
    EXPECT_EQ(core::schema::OneofCaseName(back, field->containing_oneof()), field->name());
    EXPECT_EQ(core::schema::OneofCaseName(DarkLaunchEvaluation(), field->containing_oneof()), "not set");
  }
}

TEST(DarkLaunchEvaluationSchemaTest, LastMemberOfASlotOnTheWireWins) {
  InitDarkLaunchEvaluationSchema();
  DarkLaunchEvaluation marker_last;
  // 18 01 sets field 3 to 1 and 22 00 sets field 4, and both belong to dl_semantic_purpose.
  // Parsing the second member drops the first.
  ASSERT_TRUE(wt::ParsePartial("18 01 22 00", marker_last));
  EXPECT_EQ(marker_last.dl_semantic_purpose_case(), DarkLaunchEvaluation::kClearSemanticPurpose);
  // The dropped value is gone for good: it is not kept as an unknown field, so it does not come
  // back on encoding.
  EXPECT_EQ(wt::Encode(marker_last), "22 00");
  DarkLaunchEvaluation value_last;
  ASSERT_TRUE(wt::ParsePartial("22 00 18 01", value_last));
  EXPECT_EQ(value_last.dl_semantic_purpose_case(), DarkLaunchEvaluation::kSemanticPurpose);
  EXPECT_EQ(value_last.semantic_purpose(), pattributes::SEMANTIC_PURPOSE_SERVICE_DELIVERY);
}

TEST(DarkLaunchEvaluationSchemaTest, UnnamedPurposeNumbersSurvive) {
  InitDarkLaunchEvaluationSchema();
  // Hex 63 is 99, a number the purpose enums do not name. It appears once as plain field 3 and
  // once inside the wrapper's packed list under field 6.
  for (const char* hex : {"18 63", "32 04 82 01 01 63"}) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(wt::RoundTrip<DarkLaunchEvaluation>(hex), hex);
  }
  DarkLaunchEvaluation semantic;
  ASSERT_TRUE(wt::ParsePartial("18 63", semantic));
  EXPECT_EQ(static_cast<int>(semantic.semantic_purpose()), 99);
  // With no name to return, EnumValueName falls back to the number as decimal text.
  EXPECT_EQ(core::schema::EnumValueName(semantic.semantic_purpose()), "99");
  DarkLaunchEvaluation list;
  ASSERT_TRUE(wt::ParsePartial("32 04 82 01 01 63", list));
  ASSERT_EQ(list.processing_purpose().processing_purpose_size(), 1);
  EXPECT_EQ(list.processing_purpose().processing_purpose(0), 99);
  EXPECT_EQ(core::schema::EnumValueName(list.processing_purpose().processing_purpose(0)), "99");
}

}  // namespace
}  // namespace privacy::context
