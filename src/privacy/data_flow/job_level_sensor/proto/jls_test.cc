// The job-level sensor records and the privacy context's bitfield indexes:
// registration, the record's extensions, one-ofs, the map, packed lists and
// unchecked strings on the wire.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include "base/log/log_init.h"
#include "privacy/context/proto/privacy_context_bitfield.pb.h"
#include "privacy/context/proto/privacy_context_bitfield_schema.h"
#include "privacy/data_flow/job_level_sensor/proto/jls_attributes.pb.h"
#include "privacy/data_flow/job_level_sensor/proto/jls_report.pb.h"
#include "privacy/data_flow/job_level_sensor/proto/jls_schema.h"
#include "privacy/data_flow/job_level_sensor/proto/privacy_context_update.pb.h"
#include "privacy/data_flow/job_level_sensor/proto/semantic_purpose_setter_metadata.pb.h"
#include "security/credentials/proto/wire_testing.h"

namespace privacy::data_flow::job_level_sensor::proto {
namespace {

namespace wt = security::wire_testing;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Checks the schemas at two levels: the first two tests read descriptors from the generated pool
// after calling the Init functions, and the other tests compare records with exact wire bytes.
// Byte strings are written as spaced hex, where a tag is the field number times 8 plus the wire
// type, so 40 is field 8 as a varint. Tests that feed several inputs do so through tables of rows,
// with SCOPED_TRACE naming the failing row. Encoding tests call no schema Init function and work
// on the generated classes directly.
constexpr char kPackage[] = "privacy.data_flow.job_level_sensor.proto.";

// Names come out in the order of the import statements, so comparing the result with a vector
// fails on a reordered import as well as on a missing or extra one.
std::vector<std::string> Imports(const FileDescriptor* file) {
  std::vector<std::string> out;
  for (int i = 0; i < file->dependency_count(); ++i) out.push_back(file->dependency(i)->name());
  return out;
}

// Counts the type itself plus its nested types at any depth. The entry type that protobuf
// synthesizes for a map field is a nested type too, so a map adds one to the result.
int MessageCount(const google::protobuf::Descriptor* type) {
  int n = 1;
  for (int i = 0; i < type->nested_type_count(); ++i) n += MessageCount(type->nested_type(i));
  return n;
}

TEST(JlsSchemaTest, RegisteredWithTheRecordExtensions) {
  // InitJlsReportSchema is not called here. The lookup of jls_report.proto below succeeds because
  // these calls register the files they import first.
  InitJlsAttributesSchema();
  InitSemanticPurposeSetterMetadataSchema();
  InitPrivacyContextUpdateSchema();
  const auto* pool = DescriptorPool::generated_pool();
  constexpr char kDir[] = "privacy/data_flow/job_level_sensor/proto/";
  const auto* report = pool->FindFileByName(std::string(kDir) + "jls_report.proto");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(Imports(report), std::vector<std::string>{"google/protobuf/any.proto"});
  int messages = 0;
  for (int i = 0; i < report->message_type_count(); ++i) messages += MessageCount(report->message_type(i));
  // The six are JlsRecord with its TargetedJoinKey, and JlsReport with FlowTransition,
  // DynamicRecordMetadata and the synthesized entry type of the dynamic_data map.
  EXPECT_EQ(messages, 6);

  const struct {
    const char* file;
    std::vector<std::string> imports;
    const char* extension;
    int number;
  } kFiles[] = {
      {"jls_attributes.proto", {std::string(kDir) + "jls_report.proto"}, "JlsAttributes.jls_attributes", 101},
      {"semantic_purpose_setter_metadata.proto",
       {std::string(kDir) + "jls_report.proto", "privacy/data_governance/attributes/proto/privacy_documentation.proto",
        "privacy/data_governance/attributes/proto/purpose.proto",
        "privacy/pattributes/public/proto/semantic_purpose.proto"},
       "SemanticPurposeSetterMetadata.semantic_purpose_setter_metadata",
       106},
      {"privacy_context_update.proto",
       {std::string(kDir) + "jls_report.proto", "privacy/context/proto/privacy_context_bitfield.proto",
        "privacy/data_governance/attributes/proto/privacy_documentation.proto",
        "privacy/data_governance/attributes/proto/purpose.proto",
        "privacy/pattributes/public/proto/semantic_purpose.proto", "privacy/ptoken/public/core/logical_policy.proto"},
       "PrivacyContextUpdate.privacy_context_update",
       108},
  };
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.file);
    const auto* file = pool->FindFileByName(std::string(kDir) + f.file);
    // The ASSERT forms stop the test here, because the lines after them dereference the descriptor
    // or index message_type(0).
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Imports(file), f.imports);
    ASSERT_EQ(file->message_type_count(), 1);
    EXPECT_EQ(file->message_type(0)->nested_type_count(), 0);
    EXPECT_EQ(file->message_type(0)->enum_type_count(), f.number == 108 ? 2 : 0);
    const auto* ext = pool->FindExtensionByName(std::string(kPackage) + f.extension);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->number(), f.number);
    EXPECT_EQ(ext->containing_type(), JlsRecord::descriptor());
    // The extension is declared inside the file's only message, so its full name carries that
    // message's name, as in JlsAttributes.jls_attributes.
    EXPECT_EQ(ext->extension_scope(), file->message_type(0));
    // Comparing pointers shows that the number and the name lead to one and the same registered
    // extension.
    EXPECT_EQ(pool->FindExtensionByNumber(JlsRecord::descriptor(), f.number), ext);
  }

  const auto* record = JlsRecord::descriptor();
  ASSERT_EQ(record->extension_range_count(), 1);
  EXPECT_EQ(record->extension_range(0)->start, 100);
  // The end of a descriptor's extension range is exclusive, so the usable numbers run from 100 to
  // 1000.
  EXPECT_EQ(record->extension_range(0)->end, 1001);
  EXPECT_TRUE(record->FindFieldByName("targeted_join_key")->options().deprecated());
  EXPECT_TRUE(JlsRecord::TargetedJoinKey::descriptor()->options().deprecated());
  // Declared numbers are compared in declaration order, not sorted: in PrivacyContextUpdate, 12
  // follows 3 and 9 comes last. Moving a field within its message therefore fails here even though
  // the wire format would not change.
  EXPECT_EQ(wt::DeclaredNumbers(JlsReport::descriptor()), (std::vector<int>{1, 3, 6, 7}));
  EXPECT_EQ(wt::ReservedNumbers(JlsReport::descriptor()), (std::vector<int>{2, 4, 5}));
  EXPECT_EQ(wt::DeclaredNumbers(PrivacyContextUpdate::descriptor()),
            (std::vector<int>{1, 2, 3, 12, 10, 15, 4, 5, 6, 7, 8, 11, 16, 17, 18, 9}));
  EXPECT_EQ(wt::ReservedNumbers(PrivacyContextUpdate::descriptor()), (std::vector<int>{13, 14}));
  ASSERT_EQ(PrivacyContextUpdate::descriptor()->oneof_decl_count(), 1);
  EXPECT_EQ(PrivacyContextUpdate::descriptor()->oneof_decl(0)->name(), "update_action");
  for (const auto* field : {JlsReport::FlowTransition::descriptor()->FindFieldByName("pcids"),
                            JlsReport::DynamicRecordMetadata::descriptor()->FindFieldByName("ids")}) {
    EXPECT_TRUE(field->options().deprecated()) << field->name();
    // A file that declares extension ranges is proto2, where repeated numeric fields are packed
    // only if the field option asks for it. Dropping that option would change the bytes written.
    EXPECT_TRUE(field->is_packed()) << field->name();
  }
}

TEST(JlsSchemaTest, BitfieldIndexes) {
  privacy::context::InitPrivacyContextBitfieldSchema();
  const auto* file =
      DescriptorPool::generated_pool()->FindFileByName("privacy/context/proto/privacy_context_bitfield.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->dependency_count(), 0);
  const auto* index = privacy::context::BitfieldIndex_descriptor();
  ASSERT_EQ(index->value_count(), 33);
  // Position and number coincide for 0 to 32, which is what lets the name check below use a number
  // as an index into value().
  for (int i = 0; i < 33; ++i) EXPECT_EQ(index->value(i)->number(), i);
  const struct {
    int number;
    const char* name;
  } kNamed[] = {{3, "ALLOW_ENFORCEMENT_WITHOUT_CONSENT"}, {12, "IS_ADS_ASSOCIATED"},
                {14, "EXAMPLE_FOO"},                      {15, "EXAMPLE_BAR"},
                {20, "IS_VELMOR_CLOUD_PLATFORM_INFRA"},   {21, "IS_LIMITED_MANUAL_ACCESS"}};
  for (const auto& n : kNamed) EXPECT_EQ(index->value(n.number)->name(), n.name);
  const auto* cuot = privacy::context::CuotPoliciesBitsetIndex_descriptor();
  ASSERT_EQ(cuot->value_count(), 1);
  EXPECT_EQ(cuot->value(0)->name(), "CSD_CUOT");
  EXPECT_EQ(cuot->value(0)->number(), 0);
}

// Setting one member of a one-of clears the other, so two of these records hold only what was set
// last. In the extension row, D2 06 decodes to 850, which is 106 times 8 plus wire type 2. The
// length 03 then covers 0A 01 6A, the string "j" in field 1. The rows ending in 00 show that
// proto2 writes an explicitly set zero or false.
TEST(JlsSchemaTest, RecordEncodings) {
  JlsRecord record;
  record.MutableExtension(SemanticPurposeSetterMetadata::semantic_purpose_setter_metadata)->set_pellarjob("j");
  SemanticPurposeSetterMetadata not_default;
  not_default.set_is_default(false);
  JlsReport report;
  report.set_pellar_run_uid(5);
  report.set_custom_execution_id(1);
  PrivacyContextUpdate origin_zero;
  origin_zero.set_origin_product_id(0);
  PrivacyContextUpdate dark_launch;
  dark_launch.set_action(PrivacyContextUpdate::ACTION_SET);
  dark_launch.set_dark_launch_action(PrivacyContextUpdate::ACTION_CLEAR);
  wt::ExpectEncodings({
      {"setter metadata extension", record, "D2 06 03 0A 01 6A"},
      {"origin product 0", origin_zero, "40 00"},
      {"the later action", dark_launch, "60 03"},
      {"is_default false", not_default, "30 00"},
      {"the later execution id", report, "38 01"},
  });
  JlsRecord back;
  ASSERT_TRUE(wt::ParsePartial("D2 06 03 0A 01 6A", back));
  EXPECT_EQ(back.GetExtension(SemanticPurposeSetterMetadata::semantic_purpose_setter_metadata).pellarjob(), "j");
  // A tag that no linked extension claimed would land in the unknown fields, so a count of zero
  // shows that 106 was read as the typed extension.
  EXPECT_EQ(back.GetReflection()->GetUnknownFields(back).field_count(), 0);
  EXPECT_EQ(report.execution_id_case(), JlsReport::kCustomExecutionId);
  EXPECT_EQ(dark_launch.update_action_case(), PrivacyContextUpdate::kDarkLaunchAction);
  PrivacyContextUpdate update;
  // The getter returns 0 both for an unset field and for a stored 0. Only the has_ method tells
  // them apart, before and after parsing 40 00.
  EXPECT_FALSE(update.has_origin_product_id());
  EXPECT_EQ(update.origin_product_id(), 0);
  ASSERT_TRUE(wt::ParsePartial("40 00", update));
  EXPECT_TRUE(update.has_origin_product_id());

  // 105 lies in the range but no extension declares it.
  ASSERT_TRUE(wt::ParsePartial("C8 06 01", back));
  // C8 06 decodes to 840, which is 105 times 8 with wire type 0. The record was reused, so the
  // single unknown field and the exact re-encoding also show that the extension read earlier is
  // gone.
  ASSERT_EQ(back.GetReflection()->GetUnknownFields(back).field_count(), 1);
  EXPECT_EQ(back.GetReflection()->GetUnknownFields(back).field(0).number(), 105);
  EXPECT_EQ(wt::Encode(back), "C8 06 01");

  // Two entries of one key: the later wins. An entry without a value holds
  // an empty record.
  constexpr char kKeyOne[] = "09 01 00 00 00 00 00 00 00";
  // Each entry is 13 bytes, hence 0D: nine for the fixed64 key (tag 09 and eight little-endian
  // bytes) and four for the value record 12 02 20 01. That inner 20 is field 4, log_call_count, so
  // the surviving count is 2 and not 1 or a sum.
  const std::string twice = std::string("1A 0D ") + kKeyOne + " 12 02 20 01 1A 0D " + kKeyOne + " 12 02 20 02";
  JlsReport map_back;
  ASSERT_TRUE(wt::ParsePartial(twice, map_back));
  ASSERT_EQ(map_back.dynamic_data().size(), 1u);
  EXPECT_EQ(map_back.dynamic_data().at(1).log_call_count(), 2);
  // The length drops to 9 because only the key remains. Parsing into the map used above also shows
  // that the earlier count of 2 does not linger in the value.
  ASSERT_TRUE(wt::ParsePartial(std::string("1A 09 ") + kKeyOne, map_back));
  ASSERT_EQ(map_back.dynamic_data().count(1), 1u);
  EXPECT_EQ(map_back.dynamic_data().at(1).ByteSizeLong(), 0u);
}

TEST(JlsSchemaTest, PackedListsReadExpanded) {
  constexpr char kFixedOne[] = "01 00 00 00 00 00 00 00";
  constexpr char kFixedTwo[] = "02 00 00 00 00 00 00 00";
  JlsReport::FlowTransition transition;
  JlsReport::DynamicRecordMetadata metadata;
  SemanticPurposeSetterMetadata setter;
  PrivacyContextUpdate update;
  const struct {
    const char* name;
    // Held by reference, and two of the records serve two rows each, so the loop clears a record
    // before it reads into it.
    google::protobuf::Message& record;
    std::string expanded;
    std::string packed;
  } kCases[] = {
      {"pcids", transition, std::string("19 ") + kFixedOne + " 19 " + kFixedTwo,
       std::string("1A 10 ") + kFixedOne + " " + kFixedTwo},
      {"ids", metadata, std::string("11 ") + kFixedOne + " 11 " + kFixedTwo,
       std::string("12 10 ") + kFixedOne + " " + kFixedTwo},
      {"deferred_semantic_purposes", setter, "20 01 20 02", "22 02 01 02"},
      {"v1_additional_purposes", setter, "28 01 28 02", "2A 02 01 02"},
      {"processing_purpose", update, "28 01 28 02", "2A 02 01 02"},
      {"poe_return_policy", update, "38 01 38 02", "3A 02 01 02"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.record.Clear();
    ASSERT_TRUE(wt::ParsePartial(c.expanded, c.record));
    // The row name doubles as the field name, which lets reflection check lists on different
    // record types in one loop.
    const auto* field = c.record.GetDescriptor()->FindFieldByName(c.name);
    ASSERT_EQ(c.record.GetReflection()->FieldSize(c.record, field), 2);
    // Expanded input repeats the tag for each element, while output has one length-prefixed block.
    // For pcids, two elements tagged 19 become 1A 10 followed by 16 bytes.
    EXPECT_EQ(wt::Encode(c.record), c.packed);
  }
}

// A closed enum field does not take a number its enum lacks. The parser moves the value to the
// unknown fields under the same field number, so nothing is lost on rewriting. For example, C8 01
// is the varint 200, and 38 before it is field 7.
TEST(JlsSchemaTest, ClosedEnumsKeepUndeclaredNumbersAside) {
  // Attribute is open in the schema's own terms, but a proto2 file's enum
  // fields are closed in this runtime; so are the imported open enums'.
  const struct {
    const char* name;
    const char* bytes;
    int number;
    uint64_t value;
    bool same_bytes;  // the packed form may come back expanded
  } kCases[] = {
      {"attribute 9", "10 09", 2, 9, true},
      {"poe_return_policy 200 expanded", "38 C8 01", 7, 200, true},
      {"bitfield_value_index 40", "50 28", 10, 40, true},
      {"poe_return_policy 200 packed", "3A 02 C8 01", 7, 200, false},
      {"processing_purpose 34", "28 22", 5, 34, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PrivacyContextUpdate update;
    ASSERT_TRUE(wt::ParsePartial(c.bytes, update));
    // The typed view must look untouched: no presence bit, and no list element standing in for the
    // rejected number.
    EXPECT_FALSE(update.has_attribute());
    EXPECT_FALSE(update.has_bitfield_value_index());
    EXPECT_EQ(update.poe_return_policy_size(), 0);
    EXPECT_EQ(update.processing_purpose_size(), 0);
    const auto& unknown = update.GetReflection()->GetUnknownFields(update);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), c.number);
    EXPECT_EQ(unknown.field(0).varint(), c.value);
    PrivacyContextUpdate again;
    ASSERT_TRUE(again.ParseFromString(update.SerializeAsString()));
    EXPECT_EQ(again.GetReflection()->GetUnknownFields(again).field(0).varint(), c.value);
    // An element taken from a packed list is kept as a single varint, so 3A 02 C8 01 need not come
    // back in that shape. Only its value is compared for that row.
    if (c.same_bytes) {
      EXPECT_EQ(wt::Encode(update), c.bytes);
    }
  }
}

TEST(JlsSchemaTest, StringsAreNotChecked) {
  // proto2 strings: bytes that are not UTF-8 decode, and the library's
  // report goes through the process log, not its own format.
  logging::InitLog();
  SemanticPurposeSetterMetadata setter;
  JlsAttributes attributes;
  PrivacyContextUpdate update;
  ::testing::internal::CaptureStderr();
  // Results are stored and checked after the capture ends. A failing ASSERT here would leave the
  // test with stderr still captured.
  const bool setter_parsed = wt::ParsePartial("0A 01 FF", setter);
  const bool attributes_parsed = wt::ParsePartial("0A 01 FF", attributes);
  const bool update_parsed = wt::ParsePartial("0A 01 FF 4A 01 FE", update);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(setter_parsed);
  EXPECT_TRUE(attributes_parsed);
  EXPECT_TRUE(update_parsed);
  // FF and FE cannot occur anywhere in valid UTF-8, yet both are returned unchanged.
  EXPECT_EQ(update.pellarjob(), "\xFF");
  EXPECT_EQ(update.outgoing_rpc_method(), "\xFE");
  EXPECT_EQ(setter.pellarjob(), "\xFF");
  EXPECT_EQ(attributes.tolvane_execution_id(), "\xFF");
  // Lines in the library's default format start with this prefix, so finding none shows that its
  // messages did not bypass the process log.
  EXPECT_EQ(err.find("[libprotobuf"), std::string::npos) << err;
}

}  // namespace
}  // namespace privacy::data_flow::job_level_sensor::proto
