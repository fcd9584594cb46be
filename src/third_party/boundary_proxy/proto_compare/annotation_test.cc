// The comparison annotations as the pool registers them: records, enums in
// declaration order, the eleven extensions on their extendees, and a file
// option read back apart from the data-policy one of the same name.
#include "third_party/boundary_proxy/proto_compare/annotation_schema.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <string>
#include <vector>

#include "net/proto2/option_numbers.h"
#include "optiontest/compare_vetted.pb.h"
#include "storage/datapol/annotations/datapol_schema.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"
#include "third_party/boundary_proxy/proto_compare/annotation.pb.h"

namespace proto_compare {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
namespace n = proto2::option_numbers;

// Compares annotation.proto, as registered, with tables of names, numbers and types written out in
// the tests. Lookups go through Pool(), which runs the schema's init before it returns the
// generated pool, so each test can run alone and in whatever order. The first two tests walk
// descriptors; the last two use the generated extensions, one reading an option from a compiled
// file's options and the other checking the bytes a repeated option is written as and read from.
const DescriptorPool& Pool() {
  InitAnnotationSchema();
  return *DescriptorPool::generated_pool();
}

TEST(ProtoCompareSchemaTest, RecordsAndEnums) {
  const auto* file = Pool().FindFileByName("third_party/boundary_proxy/proto_compare/annotation.proto");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/descriptor.proto");

  const auto* comparison = Pool().FindMessageTypeByName("proto_compare.ComparisonOptions");
  ASSERT_NE(comparison, nullptr);
  // Number 2 is a gap among the fields. The schema does not reserve it, as the zero
  // reserved_range_count below shows, so these checks are what notices a field put there.
  EXPECT_EQ(comparison->FindFieldByNumber(2), nullptr);
  const auto* oneof = comparison->FindOneofByName("numeric_uncertainty");
  ASSERT_NE(oneof, nullptr);
  // Must hold before field(0) and field(1) are read, as the index has to be below field_count.
  ASSERT_EQ(oneof->field_count(), 2);
  EXPECT_EQ(oneof->field(0)->name(), "int_uncertainty");
  EXPECT_EQ(oneof->field(0)->number(), 3);
  EXPECT_EQ(oneof->field(1)->name(), "float_uncertainty");
  EXPECT_EQ(oneof->field(1)->number(), 4);
  std::vector<int> numbers;
  // Fields are indexed in declaration order, so the comparison pins their order as well as their
  // numbers.
  for (int i = 0; i < comparison->field_count(); ++i) numbers.push_back(comparison->field(i)->number());
  EXPECT_EQ(numbers, (std::vector<int>{1, 3, 4, 5, 6}));
  EXPECT_EQ(comparison->reserved_range_count(), 0);

  const auto* redaction = Pool().FindMessageTypeByName("proto_compare.RedactionOptions");
  ASSERT_NE(redaction, nullptr);
  ASSERT_EQ(redaction->field_count(), 11);
  // The numbers are dense, running from 1 to 11 in declaration order: index 0 holds field 1 and
  // index 10 holds field 11. The ASSERT above keeps the indexes in range.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(redaction->field(i)->number(), i + 1);
  EXPECT_EQ(redaction->FindFieldByName("timestamp_precision")->enum_type()->full_name(),
            "proto_compare.RedactionOptions.TimestampPrecision");

  struct EnumCase {
    std::string name;
    // Pairs of name and number in declaration order, which need not be numeric order:
    // ER_OPAQUE_IDENTIFIER is 9 yet stands between 5 and 6. Sorting a row would break the
    // comparison.
    std::vector<std::pair<std::string, int>> values;
  };
  const EnumCase enums[] = {
      {"proto_compare.ComparisonOptions.RepeatedFieldOptions", {{"UNSPECIFIED", 0}, {"AS_LIST", 1}, {"AS_SET", 2}}},
      {"proto_compare.ComparisonOptions.DataHandlingPolicy",
       {{"DP_UNSPECIFIED", 0}, {"DP_EQUAL", 1}, {"DP_REPLACE_WITH_HASHED_VALUE", 2}, {"DP_NUMERIC_APPROXIMATE", 3}}},
      {"proto_compare.RedactionOptions.TimestampPrecision",
       {{"TP_UNSPECIFIED", 0}, {"TP_DAY", 1}, {"TP_HOUR", 2}, {"TP_MINUTE", 3}, {"TP_SECOND", 4},
        {"TP_MILLISECOND", 5}}},
      {"proto_compare.FieldDisposition", {{"FD_UNSPECIFIED", 0}, {"FD_INCLUDE", 1}, {"FD_EXCLUDE", 2}, {"FD_TRANSFORM", 3}}},
      {"proto_compare.ExcludeReason",
       {{"ER_UNSPECIFIED", 0}, {"ER_TIMESTAMP", 1}, {"ER_STATUS", 2}, {"ER_METRIC", 3}, {"ER_CAPACITY", 4},
        {"ER_IDENTIFIER", 5}, {"ER_OPAQUE_IDENTIFIER", 9}, {"ER_SIGNATURE", 6}, {"ER_STREAMED_DATA", 7},
        {"ER_CONTROL_PARAMETERS", 8}}},
      {"proto_compare.FileUseCase",
       {{"FILE_USE_CASE_UNSPECIFIED", 0}, {"FILE_USE_CASE_INTERNAL_NORVAK", 1}, {"FILE_USE_CASE_EXTERNAL_NORVAK", 2}}},
      {"proto_compare.NorvakType",
       {{"TT_UNSPECIFIED", 0}, {"TT_OBSERVABILITY", 1}, {"TT_CHANGE", 2}, {"TT_SDR_OBSERVABILITY", 3}}},
  };
  for (const EnumCase& c : enums) {
    SCOPED_TRACE(c.name);
    const auto* type = Pool().FindEnumTypeByName(c.name);
    ASSERT_NE(type, nullptr);
    // Under proto2 syntax enums are closed: a parsed number that is not declared goes to the
    // unknown fields instead of the field itself.
    EXPECT_EQ(type->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
    std::vector<std::pair<std::string, int>> got;
    // Collects the whole enum before comparing, so a value added to the schema fails here too, not
    // just a changed or removed one.
    for (int i = 0; i < type->value_count(); ++i) got.emplace_back(type->value(i)->name(), type->value(i)->number());
    EXPECT_EQ(got, c.values);
  }
  EXPECT_EQ(ExcludeReason_Name(ER_OPAQUE_IDENTIFIER), "ER_OPAQUE_IDENTIFIER");
}

TEST(ProtoCompareSchemaTest, ExtensionsOnTheirOptions) {
  struct Case {
    std::string name;
    std::string extendee;
    // Filled from the shared option_numbers constants, so this test also keeps those constants in
    // step with the schema.
    int number;
    FieldDescriptor::Type type;
    FieldDescriptor::Label label;
  };
  constexpr auto kOpt = FieldDescriptor::LABEL_OPTIONAL;
  constexpr auto kRep = FieldDescriptor::LABEL_REPEATED;
  const std::string field = "google.protobuf.FieldOptions";
  const std::string file = "google.protobuf.FileOptions";
  const std::string method = "google.protobuf.MethodOptions";
  const Case cases[] = {
      {"disposition", field, n::kCompareDisposition, FieldDescriptor::TYPE_ENUM, kOpt},
      {"exclude_reason", field, n::kCompareExcludeReason, FieldDescriptor::TYPE_ENUM, kOpt},
      {"options", field, n::kCompareOptions, FieldDescriptor::TYPE_MESSAGE, kOpt},
      {"redaction", field, n::kCompareRedaction, FieldDescriptor::TYPE_MESSAGE, kOpt},
      {"redactions_by_reference", field, n::kCompareRedactionsByReference, FieldDescriptor::TYPE_MESSAGE, kRep},
      {"comment", field, n::kCompareComment, FieldDescriptor::TYPE_STRING, kOpt},
      {"file_vetting_status", file, n::kCompareFileVettingStatus, FieldDescriptor::TYPE_STRING, kOpt},
      {"file_use_case", file, n::kCompareFileUseCase, FieldDescriptor::TYPE_ENUM, kRep},
      {"norvak_type", method, n::kCompareNorvakType, FieldDescriptor::TYPE_ENUM, kOpt},
      {"method_comment", method, n::kCompareMethodComment, FieldDescriptor::TYPE_STRING, kOpt},
      {"future_exemplar", method, n::kCompareFutureExemplar, FieldDescriptor::TYPE_BOOL, kOpt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FieldDescriptor* ext = Pool().FindExtensionByName("proto_compare." + c.name);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->containing_type()->full_name(), c.extendee);
    EXPECT_EQ(ext->number(), c.number);
    EXPECT_EQ(ext->type(), c.type);
    EXPECT_EQ(ext->label(), c.label);
    // The number lookup must return the same descriptor as the name lookup, which shows that the
    // extension is indexed under its extendee as well.
    EXPECT_EQ(Pool().FindExtensionByNumber(ext->containing_type(), c.number), ext);
  }
  // A repeated enum in proto2 is written unpacked unless its declaration asks for packing; the
  // wire form this gives is checked in the last test.
  EXPECT_FALSE(Pool().FindExtensionByName("proto_compare.file_use_case")->is_packed());
}

TEST(ProtoCompareSchemaTest, VettingStatusIsApartFromTheDataPolicyOne) {
  // Pool() is not used here, so the data-policy schema, whose extension is compared below, is
  // registered explicitly.
  datapol::InitDatapolAnnotations();
  const auto& options = optiontest::Vetted::descriptor()->file()->options();
  EXPECT_EQ(options.GetExtension(proto_compare::file_vetting_status), "latest");
  // Only the proto_compare option is set on this file. As both extend FileOptions under one short
  // name, their differing numbers are what keeps the values apart.
  EXPECT_FALSE(options.HasExtension(datapol::file_vetting_status));
  EXPECT_NE(proto_compare::file_vetting_status.number(), datapol::file_vetting_status.number());
}

TEST(ProtoCompareSchemaTest, FileUseCaseIsExpandedAndReadsPacked) {
  google::protobuf::FileOptions options;
  options.AddExtension(file_use_case, FILE_USE_CASE_INTERNAL_NORVAK);
  options.AddExtension(file_use_case, FILE_USE_CASE_EXTERNAL_NORVAK);
  // Tag 525000016 << 3 | 0 written as a varint, once per element.
  const std::string expanded = "\x80\xd5\xdb\xd2\x0f\x01\x80\xd5\xdb\xd2\x0f\x02";
  EXPECT_EQ(options.SerializeAsString(), expanded);
  google::protobuf::FileOptions packed;
  // The same field in packed form: the tag's low three bits are 2 (length-delimited) instead of 0,
  // so its first byte is 0x82, not 0x80. Then come length 2 and the values 1 and 2, making 5 + 1 +
  // 2 = 8 bytes. Parsers accept either form whatever the declaration says.
  ASSERT_TRUE(packed.ParseFromString(std::string("\x82\xd5\xdb\xd2\x0f\x02\x01\x02", 8)));
  ASSERT_EQ(packed.ExtensionSize(file_use_case), 2);
  EXPECT_EQ(packed.GetExtension(file_use_case, 1), FILE_USE_CASE_EXTERNAL_NORVAK);
}

}  // namespace
}  // namespace proto_compare
