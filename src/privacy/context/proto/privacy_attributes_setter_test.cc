// The attribute-setter record: declaration order, one-of membership and
// exclusivity, and its fixed-width encoding.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>

#include "privacy/context/proto/privacy_attributes_setter.pb.h"
#include "privacy/context/proto/privacy_attributes_setter_schema.h"
#include "security/credentials/proto/wire_testing.h"

namespace privacy::context {
namespace {

namespace wt = security::wire_testing;
using google::protobuf::FieldDescriptor;

// Pins the PrivacyAttributesSetter record: the order, types and one-of membership of its fields,
// the values of its nested enum, and its bytes. The first test walks the generated descriptor
// beside a table, and the second sets competing members in turn and encodes what remains. Both
// call InitPrivacyAttributesSetterSchema() first.
TEST(PrivacyAttributesSetterTest, FieldsInDeclarationOrderWithTheirOneofs) {
  InitPrivacyAttributesSetterSchema();
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      "privacy/context/proto/privacy_attributes_setter.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->options().optimize_for(), google::protobuf::FileOptions::CODE_SIZE);

  // Rows follow declaration order, in which numbers jump (10 comes second, 13 between 3 and 6),
  // because the loop matches them by position. Apart from the two execution ids, which are int64
  // varints, the fields have fixed width.
  const struct {
    int number;
    const char* name;
    FieldDescriptor::Type type;
    const char* oneof;  // "" outside any
  } kFields[] = {
      {1, "prequest_origin_associated_product_id_setter_job", FieldDescriptor::TYPE_FIXED32, ""},
      {10, "origin_product_id_setter", FieldDescriptor::TYPE_FIXED64, ""},
      {2, "prequest_origin_associated_product_id_setter_pontrel_service", FieldDescriptor::TYPE_FIXED32, "source"},
      {3, "source_pipeline_guri", FieldDescriptor::TYPE_FIXED32, "source"},
      {13, "source_pipeline_guri_hash", FieldDescriptor::TYPE_FIXED64, "source"},
      {6, "passthrough_pontrel_service", FieldDescriptor::TYPE_FIXED32, "source"},
      {4, "pellar_run_uid", FieldDescriptor::TYPE_INT64, "execution_id"},
      {5, "custom_execution_id", FieldDescriptor::TYPE_INT64, "execution_id"},
      {7, "semantic_purpose_setter_job", FieldDescriptor::TYPE_FIXED32, ""},
      {11, "semantic_purpose_setter", FieldDescriptor::TYPE_FIXED64, ""},
      {8, "posi_setter_job", FieldDescriptor::TYPE_FIXED32, ""},
      {9, "async_context_restorer", FieldDescriptor::TYPE_FIXED32, ""},
      {12, "async_context_restorer_v2", FieldDescriptor::TYPE_FIXED64, ""},
  };
  const auto* setter = PrivacyAttributesSetter::descriptor();
  // The count is checked with ASSERT because the loop uses the same index for kFields and for the
  // descriptor.
  ASSERT_EQ(setter->field_count(), static_cast<int>(std::size(kFields)));
  for (int i = 0; i < setter->field_count(); ++i) {
    const auto& want = kFields[i];
    const FieldDescriptor* field = setter->field(i);
    SCOPED_TRACE(want.name);
    EXPECT_EQ(field->number(), want.number);
    EXPECT_EQ(field->name(), want.name);
    EXPECT_EQ(field->type(), want.type);
    EXPECT_TRUE(field->has_presence());
    // A field outside a one-of has a null containing_oneof(), which is mapped to the empty string
    // used in the table.
    EXPECT_EQ(field->containing_oneof() ? field->containing_oneof()->name() : std::string(), want.oneof);
  }

  const auto* kinds = PrivacyAttributesSetter::CustomExecutionIDType_descriptor();
  ASSERT_EQ(kinds->value_count(), 5);
  // The kinds run from 0 to 4 without gaps, so a value's position and its number agree.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(kinds->value(i)->number(), i);
  EXPECT_EQ(kinds->FindValueByNumber(1)->name(), "NON_PELLAR_JOB_RUN_ID");
  EXPECT_EQ(kinds->FindValueByNumber(4)->name(), "GENERIC_SUB_EXECUTION_ID");
}

TEST(PrivacyAttributesSetterTest, OneofMembersReplaceEachOther) {
  PrivacyAttributesSetter setter;
  setter.set_passthrough_pontrel_service(7);
  // Fields 6 and 3 are both members of source, so this call clears the 7 stored just before.
  setter.set_source_pipeline_guri(1);
  EXPECT_EQ(setter.source_case(), PrivacyAttributesSetter::kSourcePipelineGuri);
  EXPECT_FALSE(setter.has_passthrough_pontrel_service());
  // 1D is field 3 with the fixed32 wire type, (3 << 3) | 5 = 29. The value takes four
  // little-endian bytes however small it is.
  EXPECT_EQ(wt::Encode(setter), "1D 01 00 00 00");

  setter.set_pellar_run_uid(5);
  setter.set_custom_execution_id(6);
  EXPECT_EQ(setter.execution_id_case(), PrivacyAttributesSetter::kCustomExecutionId);
  EXPECT_FALSE(setter.has_pellar_run_uid());
  // The two one-ofs are independent: choosing an execution id leaves source as it was. Only field
  // 5 follows, as 28 06; the replaced run uid would have had the tag 20.
  EXPECT_EQ(wt::Encode(setter), "1D 01 00 00 00 28 06");
}

}  // namespace
}  // namespace privacy::context
