// After the component inits, every schema file of the foundation is in the
// process-wide pool with its names, numbers and options; plus the value rules
// of the descriptor, data-policy and classification schemas.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "core/schema/schema_names.h"
#include "net/proto2/bridge/message_set.h"
#include "net/proto2/contrib/fielduse/field_use_schema.h"
#include "net/proto2/contrib/validator/validator_schema.h"
#include "net/proto2/options.h"
#include "net/proto2/proto/descriptor.pb.h"
#include "privacy/data_governance/attributes/proto/classification_schema.h"
#include "privacy/data_governance/attributes/proto/classification.pb.h"
#include "storage/datapol/annotations/datapol_schema.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"
#include "velmor/api/api_schema.h"
#include "velmor/longrunning/operations_schema.h"
#include "velmor/type/type_schema.h"

namespace {

using google::protobuf::DescriptorPool;
namespace cls = privacy::data_governance::attributes::classification;

class SchemaPoolTest : public testing::Test {
 protected:
  // Runs once, before the first test of the suite. The tests read the generated pool, which is
  // shared by the process, so these inits must come before any lookup.
  static void SetUpTestSuite() {
    proto2::InitOptions();
    proto2::bridge::InitMessageSet();
    validator::InitValidatorSchema();
    fielduse::InitFieldUseSchema();
    datapol::InitDatapolAnnotations();
    cls::InitClassificationSchema();
    velmor::type::InitTypeSchemas();
    velmor::api::InitApiSchemas();
    velmor::longrunning::InitOperationsSchema();
  }
};

TEST_F(SchemaPoolTest, EveryFileIsRegisteredWithItsPackage) {
  const struct {
    const char* file;
    const char* package;
    const char* type;  // A message or enum full name the file declares.
  } kFiles[] = {
      {"net/proto2/proto/descriptor.proto", "proto2", "proto2.FileDescriptorProto"},
      {"net/proto2/proto/mirror_options.proto", "proto2.mirror", "proto2.mirror.Method"},
      {"net/proto2/proto/empty.proto", "proto2", "proto2.Empty"},
      {"net/proto2/bridge/proto/message_set.proto", "proto2.bridge", "proto2.bridge.MessageSet"},
      {"net/proto2/contrib/validator/annotations.proto", "validator", "validator.FieldValidationRule"},
      {"net/proto2/contrib/fielduse/field_use.proto", "fielduse", ""},
      {"storage/datapol/annotations/proto/retention_annotations.proto", "datapol", "datapol.RetentionSpec"},
      {"storage/datapol/annotations/proto/datapol_classification.proto", "datapol.classification",
       "datapol.classification.Options"},
      {"storage/datapol/annotations/proto/semantic_annotations.proto", "datapol", "datapol.Qualifier"},
      {"privacy/data_governance/attributes/proto/classification.proto",
       "privacy.data_governance.attributes.classification",
       "privacy.data_governance.attributes.classification.Category"},
      {"velmor/type/date.proto", "velmor.type", "velmor.type.Date"},
      {"velmor/type/datetime.proto", "velmor.type", "velmor.type.TimeZone"},
      {"velmor/type/timeofday.proto", "velmor.type", "velmor.type.TimeOfDay"},
      {"velmor/type/dayofweek.proto", "velmor.type", ""},
      {"velmor/type/postal_address.proto", "velmor.type", "velmor.type.PostalAddress"},
      {"velmor/rpc/code.proto", "velmor.rpc", ""},
      {"velmor/rpc/status.proto", "velmor.rpc", "velmor.rpc.Status"},
      {"velmor/rpc/error_details.proto", "velmor.rpc", "velmor.rpc.ErrorInfo"},
      {"velmor/longrunning/operations.proto", "velmor.longrunning", "velmor.longrunning.Operation"},
      {"velmor/api/http.proto", "velmor.api", "velmor.api.HttpRule"},
      {"velmor/api/annotations.proto", "velmor.api", ""},
      {"velmor/api/field_behavior.proto", "velmor.api", ""},
      {"velmor/api/resource.proto", "velmor.api", "velmor.api.ResourceReference"},
      {"velmor/api/visibility.proto", "velmor.api", "velmor.api.VisibilityRule"},
      {"velmor/api/auditing.proto", "velmor.api", "velmor.api.FieldAuditing"},
      {"velmor/api/policy.proto", "velmor.api", "velmor.api.MethodPolicy"},
      {"velmor/api/versioning.proto", "velmor.api", "velmor.api.VersioningFileInfo"},
  };
  // Looks in the pool directly, without the registering lookups of schema_lookup.h, so a file is
  // found only if something has already registered it.
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const auto& f : kFiles) {
    const google::protobuf::FileDescriptor* file = pool->FindFileByName(f.file);
    ASSERT_NE(file, nullptr) << f.file;
    EXPECT_EQ(file->package(), f.package) << f.file;
    // An empty type means that only the file and its package are checked. Other entries are looked
    // up as messages, so an enum's name in this column would fail; enums are checked after the
    // loop.
    if (*f.type != '\0') {
      const google::protobuf::Descriptor* type = pool->FindMessageTypeByName(f.type);
      ASSERT_NE(type, nullptr) << f.type;
      // Comparing descriptor pointers shows that the type comes from this very file. The package
      // alone would not tell, as several files share one: retention_annotations.proto and
      // semantic_annotations.proto are both in datapol.
      EXPECT_EQ(type->file(), file) << f.type;
    }
  }
  // These two enums stand in for the types of code.proto and dayofweek.proto, whose rows above
  // leave the type empty.
  EXPECT_NE(pool->FindEnumTypeByName("velmor.rpc.Code"), nullptr);
  EXPECT_NE(pool->FindEnumTypeByName("velmor.type.DayOfWeek"), nullptr);
}

// Messages and enums of `type` and everything nested in it.
std::pair<int, int> CountNested(const google::protobuf::Descriptor& type) {
  // Starts with the message itself and its direct enums, then adds the totals of each nested
  // message. A message with two enums and one nested message that has one enum gives {2, 3}.
  std::pair<int, int> counts = {1, type.enum_type_count()};
  for (int i = 0; i < type.nested_type_count(); ++i) {
    auto [messages, enums] = CountNested(*type.nested_type(i));
    counts.first += messages;
    counts.second += enums;
  }
  return counts;
}

TEST_F(SchemaPoolTest, DescriptorSchemaNumbersAndDefaults) {
  const google::protobuf::FileDescriptor* schema = proto2::FileDescriptorProto::descriptor()->file();
  EXPECT_EQ(schema->message_type_count(), 23);
  EXPECT_EQ(schema->dependency_count(), 0);
  // Starts with the enums declared at file level, which CountNested never sees, and with no
  // messages, as each top-level message counts itself. The 36 messages expected below are thus the
  // 23 top-level ones and 13 nested ones.
  std::pair<int, int> counts = {0, schema->enum_type_count()};
  for (int i = 0; i < schema->message_type_count(); ++i) {
    auto [messages, enums] = CountNested(*schema->message_type(i));
    counts.first += messages;
    counts.second += enums;
  }
  EXPECT_EQ(counts, std::make_pair(36, 25));

  const google::protobuf::Descriptor* method_options = proto2::MethodOptions::descriptor();
  EXPECT_EQ(method_options->FindFieldByName("deadline")->number(), 8);
  EXPECT_EQ(method_options->FindFieldByName("security_level")->number(), 13);
  // The type matters as much as the number: sint32 is zigzag-encoded, so the encoded value 1 means
  // -1, while a plain int32 would read it as 1.
  EXPECT_EQ(method_options->FindFieldByName("client_logging")->type(),
            google::protobuf::FieldDescriptor::TYPE_SINT32);
  EXPECT_TRUE(method_options->IsReservedNumber(18));
  // The extension numbers have gaps: 990 is inside a range, 999 is not. 536870911 is 2^29 - 1, the
  // highest field number protobuf allows.
  EXPECT_TRUE(method_options->IsExtensionNumber(990));
  EXPECT_FALSE(method_options->IsExtensionNumber(999));
  EXPECT_TRUE(method_options->IsExtensionNumber(536870911));
  EXPECT_EQ(proto2::FileDescriptorProto::descriptor()->file()->options().optimize_for(),
            google::protobuf::FileOptions::SPEED);

  // Nothing is set on the messages from here on, so each getter shows the default that the schema
  // gives.
  proto2::FieldDescriptorProto field;
  EXPECT_EQ(field.label(), proto2::FieldDescriptorProto::LABEL_OPTIONAL);
  EXPECT_EQ(field.type(), proto2::FieldDescriptorProto::TYPE_DOUBLE);
  // value(1) goes by position in the declaration, not by the enum number.
  EXPECT_EQ(proto2::FieldDescriptorProto::Label_descriptor()->value(1)->name(), "LABEL_REPEATED");
  EXPECT_EQ(proto2::Edition_descriptor()->FindValueByName("EDITION_MAX")->number(), 2147483647);
  proto2::ExtensionRangeOptions range;
  EXPECT_EQ(range.verification(), proto2::ExtensionRangeOptions::UNVERIFIED);
  proto2::FileOptions file_options;
  EXPECT_EQ(file_options.cc_api_version(), 2);
  EXPECT_TRUE(file_options.use_java_rillet_library());
  EXPECT_EQ(file_options.optimize_for(), proto2::FileOptions::SPEED);

  // A reserved or undeclared number decodes as an unknown field.
  const struct {
    // Each byte string is a tag and the value 1. A tag is the field number times 8 plus the wire
    // type, 0 for a varint: field 4 gives 32, or 20 in hex; field 18 gives 144, which needs two
    // varint bytes, 90 01.
    google::protobuf::Message* message;
    std::string bytes;
  } kUnknown[] = {
      {new proto2::ServiceDescriptorProto, std::string("\x20\x01", 2)},  // field 4
      {new proto2::FileOptions, std::string("\xa0\x01\x01", 3)},         // field 20
      {new proto2::MethodOptions, std::string("\x90\x01\x01", 3)},       // field 18
  };
  for (const auto& c : kUnknown) {
    // Takes ownership of the message allocated in the table, so it is freed at the end of its
    // turn.
    std::unique_ptr<google::protobuf::Message> owned(c.message);
    ASSERT_TRUE(owned->ParseFromString(c.bytes));
    EXPECT_EQ(owned->GetReflection()->GetUnknownFields(*owned).field_count(), 1)
        << owned->GetTypeName();
    // The unknown field is kept, not just tolerated: writing the message gives back the same
    // bytes.
    EXPECT_EQ(owned->SerializeAsString(), c.bytes);
  }
}

TEST_F(SchemaPoolTest, EnumNamesAreFirstDeclaredNameOrDigits) {
  EXPECT_EQ(core::schema::EnumValueName(datapol::ST_EMAIL_ID), "ST_EMAIL_ID");
  // No value is declared for 12002, so the name falls back to the decimal digits. The cast is
  // valid C++ because generated enums have a fixed underlying integer type.
  EXPECT_EQ(core::schema::EnumValueName(static_cast<datapol::SemanticType>(12002)), "12002");
  EXPECT_EQ(core::schema::EnumValueName(static_cast<cls::Category::HasCategory>(42)), "42");
  EXPECT_EQ(core::schema::EnumValueName(cls::CONTEXT_CORE_CONTENT), "CONTEXT_CORE_CONTENT");
}

TEST_F(SchemaPoolTest, DataPolicyDefaultsAndClassificationOptions) {
  datapol::RetentionSpec spec;
  EXPECT_EQ(spec.context(), "*");
  EXPECT_EQ(spec.desired_retention(), datapol::RT_DEFAULT);

  const google::protobuf::EnumValueDescriptor* email =
      datapol::SemanticType_descriptor()->FindValueByNumber(datapol::ST_EMAIL_ID);
  const auto& options = email->options().GetExtension(datapol::classification::options);
  // Stops the test here if the list is empty, as implies(0) would then be out of range.
  ASSERT_EQ(options.implies_size(), 1);
  EXPECT_EQ(options.implies(0), "ST_IDENTIFYING_ID");
  EXPECT_EQ(options.default_semantic_context(), "CONTEXT_CONTENT");
  // The option holds the enum value's name as plain text, which the schema compiler does not
  // resolve, so the test looks it up in SemanticContext.
  EXPECT_TRUE(cls::SemanticContext_IsValid(
      cls::SemanticContext_descriptor()->FindValueByName(options.default_semantic_context())->number()));

  const auto* cross = datapol::SemanticType_descriptor()->FindValueByName("ST_PERSONAL_DATA_CROSS_PA_SOURCE");
  EXPECT_EQ(cross->options().GetExtension(datapol::classification::options).implies(0),
            "ST_PERSONAL_DATA");
  // index() is the position in the declaration. The value is declared before the one it implies,
  // so code that reads `implies` in declaration order meets a name it has not reached yet.
  EXPECT_LT(cross->index(),
            datapol::SemanticType_descriptor()->FindValueByName("ST_PERSONAL_DATA")->index());
  EXPECT_TRUE(proto2::ReadOptions(*datapol::SemanticType_descriptor()->FindValueByName("ST_SECURITY_KEY"))
                  .debug_redact());

  const auto* user = cls::Source_descriptor()->FindValueByName("SOURCE_END_USER");
  EXPECT_EQ(user->options().GetExtension(cls::label), "End User");
  EXPECT_EQ(user->options().GetExtension(cls::parent), "SOURCE_USER");
  // value(0) is the first declared value. An extension that is not set reads as its default, so
  // callers get an empty label and false without a presence check.
  EXPECT_EQ(cls::Source_descriptor()->value(0)->options().GetExtension(cls::label), "");
  EXPECT_FALSE(cls::Source_descriptor()->value(0)->options().GetExtension(cls::disabled));
}

TEST_F(SchemaPoolTest, SemanticTypeEncodings) {
  // An undeclared (reserved) number in an options message survives re-encoding.
  const std::string undeclared("\xa0\xa0\xf0\x98\x01\x84\x52", 7);  // field 40075780 = 10500
  google::protobuf::FieldOptions options;
  // The first five bytes are the tag and the last two the value: 10500 is 82 * 128 + 4, so the low
  // seven bits come first as 84, with the continuation bit set, then 82 as 52.
  ASSERT_TRUE(options.ParseFromString(undeclared));
  EXPECT_EQ(options.SerializeAsString(), undeclared);

  datapol::AnnotationsDetails packed;
  packed.add_semantic_type(datapol::ST_EMAIL_ID);
  packed.add_semantic_type(datapol::ST_NAME);
  datapol::FieldDetails expanded;
  expanded.add_semantic_type(datapol::ST_EMAIL_ID);
  expanded.add_semantic_type(datapol::ST_NAME);
  // 1102 and 1103 as varints: ce 08, cf 08.
  EXPECT_EQ(packed.SerializeAsString(), std::string("\x0a\x04\xce\x08\xcf\x08", 6));
  // The packed form above has one tag, 0a (field 1, length-delimited), and the length 4 before
  // both values. Here the tag 08 (field 1, varint) is repeated before each value. With two values
  // of two bytes both forms happen to take six bytes.
  EXPECT_EQ(expanded.SerializeAsString(), std::string("\x08\xce\x08\x08\xcf\x08", 6));
  // Each reads the other's form.
  datapol::AnnotationsDetails from_expanded;
  // Protobuf parsers accept both forms for a repeated enum however the field is declared, so a
  // reader of one message can take bytes written by the other.
  ASSERT_TRUE(from_expanded.ParseFromString(expanded.SerializeAsString()));
  EXPECT_EQ(from_expanded.semantic_type_size(), 2);
  datapol::FieldDetails from_packed;
  ASSERT_TRUE(from_packed.ParseFromString(packed.SerializeAsString()));
  EXPECT_EQ(from_packed.semantic_type(1), datapol::ST_NAME);
}

TEST_F(SchemaPoolTest, CategoryPresenceAndEncoding) {
  cls::Category category;
  EXPECT_EQ(category.SerializeAsString(), "");
  EXPECT_EQ(category.location(), cls::Category::UNDEFINED);
  // This field has no presence of its own: setting it to the zero value is the same as leaving it
  // unset, and nothing is written.
  category.set_location(cls::Category::UNDEFINED);
  EXPECT_EQ(category.SerializeAsString(), "");

  category.set_children_data_lifecycle_type(cls::Category::CHILDREN_DATA_LIFECYCLE_TYPE_UNDEFINED);
  // This field does track presence, so an explicit zero is written: the tag of field 18, 90 01,
  // then the value 00.
  EXPECT_EQ(category.SerializeAsString(), std::string("\x90\x01\x00", 3));
  // Cleared so that the round trip below carries only `financial`.
  category.clear_children_data_lifecycle_type();

  // Open enum: an undeclared number is kept in the field.
  category.set_financial(static_cast<cls::Category::HasCategory>(42));
  cls::Category decoded;
  ASSERT_TRUE(decoded.ParseFromString(category.SerializeAsString()));
  // A closed enum would move 42 to the unknown fields and leave the field at its default; an open
  // one returns it from the getter.
  EXPECT_EQ(decoded.financial(), 42);

  // Packed and expanded forms of public_user_data both decode.
  cls::Category mixed;
  // 72 is field 14 as a packed block, here two bytes long with the values 1 and 2; 70 is the same
  // field as a single varint, with the value 3. The parser appends both to one list in the order
  // read, so index 2 holds the value from the expanded form.
  ASSERT_TRUE(mixed.ParseFromString(std::string("\x72\x02\x01\x02\x70\x03", 6)));
  ASSERT_EQ(mixed.public_user_data_size(), 3);
  EXPECT_EQ(mixed.public_user_data(2), cls::Category::SEPARATED_PUBLIC_USER_DATA);
}

}  // namespace
