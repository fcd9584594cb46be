// Processing types, machine-learning lineage and the computed attributes:
// registration, option texts, declaration orders, and the overlay's encodings
// with explicit presence, open enums and checked strings.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "base/log/log_init.h"
#include "core/schema/schema_names.h"
#include "privacy/data_governance/attributes/proto/attributes_testing.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "privacy/data_governance/attributes/proto/computed_attributes.pb.h"
#include "privacy/data_governance/attributes/proto/computed_attributes_schema.h"
#include "security/credentials/proto/wire_testing.h"

namespace privacy::data_governance::attributes {
namespace {

namespace cls = classification;
namespace wt = security::wire_testing;
using google::protobuf::DescriptorPool;
using Overlay = ProcessingDefaultsAnnotationsOverlay;

// One call is enough here: the computed attributes init also registers the processing type and
// lineage files that it imports. The lookups below go by name through the generated pool, so the
// call has to come before them.
TEST(ComputedAttributesSchemaTest, RegisteredWithTheirImports) {
  InitComputedAttributesSchema();
  constexpr char kDir[] = "privacy/data_governance/attributes/proto/";
  // File names are relative to kDir, while the imports are full paths. They are compared as
  // vectors, so a reordered import fails just as a missing one does.
  const struct {
    const char* file;
    std::vector<std::string> imports;
  } kFiles[] = {
      {"processing_type.proto", {std::string(kDir) + "classification.proto"}},
      {"ml_lineage.proto", {std::string(kDir) + "classification.proto"}},
      {"computed_attributes.proto",
       {std::string(kDir) + "processing_type.proto", std::string(kDir) + "ml_lineage.proto",
        std::string(kDir) + "classification.proto", std::string(kDir) + "purpose.proto",
        "privacy/pattributes/public/proto/semantic_purpose.proto"}},
  };
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.file);
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(std::string(kDir) + f.file);
    // A fatal assertion, so that Imports() is not handed a null file when the lookup finds
    // nothing.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(attributes_testing::Imports(file), f.imports);
  }
  // These lists are in order of declaration, not sorted by number: the overlay declares 4 before
  // 1, and Process puts 101 between 16 and 12. Sorting the declarations would break the test
  // although the wire format stays the same.
  EXPECT_EQ(wt::DeclaredNumbers(Overlay::descriptor()), (std::vector<int>{4, 1}));
  EXPECT_EQ(wt::DeclaredNumbers(Overlay::Process::descriptor()), (std::vector<int>{11, 9, 16, 101, 12, 13, 14}));

  // Every singular scalar and enum field of the overlay has presence;
  // message fields have it without a synthetic one-of; no field carries an
  // option.
  std::vector<const google::protobuf::Descriptor*> messages;
  std::vector<const google::protobuf::EnumDescriptor*> enums;
  // Both calls append to the same vectors, so the 13 messages expected below are the total for the
  // overlay and the trace together.
  attributes_testing::CollectTypes(Overlay::descriptor(), messages, enums);
  attributes_testing::CollectTypes(ComputedAttributeTrace::descriptor(), messages, enums);
  EXPECT_EQ(messages.size(), 13u);
  for (const auto* type : messages) {
    // A size of 0 means that no option is set at all, custom extensions included, without naming
    // each one.
    EXPECT_EQ(type->options().ByteSizeLong(), 0u) << type->full_name();
    for (int i = 0; i < type->field_count(); ++i) {
      const auto* field = type->field(i);
      SCOPED_TRACE(field->full_name());
      EXPECT_EQ(field->options().ByteSizeLong(), 0u);
      // Repeated fields have no presence to check; an empty list and an absent one are the same.
      if (field->is_repeated()) continue;
      EXPECT_TRUE(field->has_presence());
      // A proto3 optional scalar sits in a one-of made up by the compiler: containing_oneof()
      // returns it, but real_containing_oneof() gives null. A message field is in neither, so the
      // next line expects a one-of exactly where message_type() is null.
      EXPECT_EQ(field->real_containing_oneof(), nullptr);
      EXPECT_EQ(field->containing_oneof() != nullptr, field->message_type() == nullptr);
    }
  }
}

TEST(ComputedAttributesSchemaTest, OptionTexts) {
  // The row index is also the expected number, so rows must stay in order from 0:
  // PROCESSING_TYPE_COPY is row 1 and has number 1.
  const struct {
    const char* value;
    const char* label;
    const char* description;
  } kTypes[] = {
      {"PROCESSING_TYPE_UNSPECIFIED", "Unspecified", "Unspecified processing type"},
      {"PROCESSING_TYPE_COPY", "Copy", "Processing copies data"},
      {"PROCESSING_TYPE_ML_INFERENCE", "ML model inference", "Processing inference on ML models"},
  };
  const auto* type = ProcessingType_descriptor();
  // Stops the test if the count differs, since the loop reads value(0) to value(2) without a
  // further bounds check.
  ASSERT_EQ(type->value_count(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kTypes[i].value);
    EXPECT_EQ(type->value(i)->name(), kTypes[i].value);
    EXPECT_EQ(type->value(i)->number(), i);
    EXPECT_EQ(type->value(i)->options().GetExtension(cls::label), kTypes[i].label);
    EXPECT_EQ(type->value(i)->options().GetExtension(cls::description), kTypes[i].description);
  }

  EXPECT_EQ(MlLineage::descriptor()->options().GetExtension(cls::message_description),
            "Annotations associated with MLLineage.");
  EXPECT_EQ(MlIntent::descriptor()->options().GetExtension(cls::message_description),
            "Annotations associated with ML intent.");
  const struct {
    const google::protobuf::Descriptor* message;
    const char* field;
    const char* label;
    // Says whether the field carries a link option. The link's text is not compared, just checked
    // to be non-empty, and so is the description.
    bool go_link;
  } kFields[] = {
      {MlLineage::descriptor(), "is_ml_lineage_workflow", "ML Lineage", true},
      {MlLineage::descriptor(), "ml_intent", "ML Lineage", false},
      {MlIntent::descriptor(), "tolvane_execution_id", "Tolvane Execution Id", false},
  };
  for (const auto& f : kFields) {
    SCOPED_TRACE(f.field);
    const auto& opts = f.message->FindFieldByName(f.field)->options();
    EXPECT_EQ(opts.GetExtension(cls::field_label), f.label);
    EXPECT_FALSE(opts.GetExtension(cls::field_description).empty());
    EXPECT_EQ(opts.HasExtension(cls::field_go_link), f.go_link);
    if (f.go_link) {
      EXPECT_FALSE(opts.GetExtension(cls::field_go_link).empty());
    }
  }
}

TEST(ComputedAttributesSchemaTest, Encodings) {
  Overlay copy;
  // In the bytes below, 22 05 opens field 4 with 5 bytes. Inside, 62 01 01 is field 12 as a packed
  // list of one byte, value 1, and 68 01 is field 13 as the plain varint 1.
  copy.mutable_process()->add_processing_type(PROCESSING_TYPE_COPY);
  copy.mutable_process()->set_semantic_purpose(pattributes::SemanticPurpose(1));
  Overlay manual_access;
  // An explicit false is still written because the field has presence. Field 16 needs a two-byte
  // tag: 16 * 8 + 0 = 128, which is the varint 80 01, followed by 00 for the value.
  manual_access.mutable_process()->set_is_limited_manual_access(false);
  MlLineage lineage;
  // Here the same kind of value vanishes: this field has no explicit presence, so false equals the
  // default and the message encodes to nothing.
  lineage.set_is_ml_lineage_workflow(false);
  wt::ExpectEncodings({
      {"copy with a semantic purpose", copy, "22 05 62 01 01 68 01"},
      {"manual access false", manual_access, "22 03 80 01 00"},
      {"lineage false", lineage, ""},
  });
  Overlay back;
  ASSERT_TRUE(wt::ParsePartial("22 03 80 01 00", back));
  // Presence survives the round trip: a reader can tell an explicit false from a field that was
  // never set.
  EXPECT_TRUE(back.process().has_is_limited_manual_access());

  // Open: an undeclared processing type stays in the list.
  Overlay::Process process;
  // Parsed as Process itself, so there is no outer field 4 here: 62 is field 12, length 1, value
  // 7, beyond the declared 0 to 2.
  ASSERT_TRUE(wt::ParsePartial("62 01 07", process));
  ASSERT_EQ(process.processing_type_size(), 1);
  EXPECT_EQ(process.processing_type(0), 7);
  // With no declared name for 7, the helper falls back to the decimal number.
  EXPECT_EQ(core::schema::EnumValueName(process.processing_type(0)), "7");
  EXPECT_EQ(wt::Encode(process), "62 01 07");

  // Strings are checked; the library's report goes through the process log.
  logging::InitLog();
  ::testing::internal::CaptureStderr();
  ComputedAttributeTrace::TraceEntry entry;
  // The bytes give field 1 a string of length 1 holding FF, a byte that no valid UTF-8 text
  // contains, so the parse must fail. It has to run between the start of the capture and
  // GetCapturedStderr(), which ends it.
  const bool parsed = wt::ParsePartial("0A 01 FF", entry);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(parsed);
  // The library's own default handler starts its lines with this prefix. Its absence shows that
  // the report did not go out by that route; on failure the captured text is printed.
  EXPECT_EQ(err.find("[libprotobuf"), std::string::npos) << err;
}

}  // namespace
}  // namespace privacy::data_governance::attributes
