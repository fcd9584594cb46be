// Re-reading options as the in-house messages, mirrors included.
#include "net/proto2/options.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>

#include "net/proto2/option_numbers.h"
#include "net/proto2/proto/mirror_options.pb.h"
#include "proto2test/annotated.pb.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// Fixture over the annotated test schema. The service is reached through the file of a message
// declared beside it, and its methods and options are then found by name, so a renamed declaration
// in the schema shows up here as a null descriptor.
class OptionsTest : public testing::Test {
 protected:
  // Needed even though ReadOptions initialises by itself: EveryMirrorMatchesItsInHouseField goes
  // straight to the pool and to InHouseFieldNumber, which do not.
  void SetUp() override { proto2::InitOptions(); }
  const google::protobuf::ServiceDescriptor* service() {
    return proto2test::Annotated::descriptor()->file()->FindServiceByName("Annotations");
  }
};

TEST_F(OptionsTest, MirroredMethodOptionsReadAsInHouseFields) {
  proto2::MethodOptions options = proto2::ReadOptions(*service()->FindMethodByName("Secured"));
  const Descriptor* type = proto2::MethodOptions::descriptor();
  const auto* reflection = options.GetReflection();

  // Going by number and then checking the name proves that the value landed on the in-house
  // number, here 8. HasField comes before the value so that a default cannot pass for a value that
  // was read; 2.5 has an exact binary form, so plain equality will do.
  const FieldDescriptor* deadline = type->FindFieldByNumber(8);
  ASSERT_EQ(deadline->name(), "deadline");
  ASSERT_TRUE(reflection->HasField(options, deadline));
  EXPECT_EQ(reflection->GetDouble(options, deadline), 2.5);

  const FieldDescriptor* level = type->FindFieldByNumber(13);
  ASSERT_EQ(level->name(), "security_level");
  ASSERT_TRUE(reflection->HasField(options, level));
  // GetEnumValue returns the plain number, which compares directly with the generated constant.
  EXPECT_EQ(reflection->GetEnumValue(options, level), proto2::MethodOptions::PRIVACY_AND_INTEGRITY);

  // Set to NONE is a value of its own, unlike unset.
  ASSERT_TRUE(options.has_server_required_security_level());
  // The default of this field is STRONG_PRIVACY_AND_INTEGRITY, so NONE can only have come from the
  // encoded options.
  EXPECT_EQ(options.server_required_security_level(), proto2::MethodOptions::NONE);
  EXPECT_EQ(options.client_logging(), -1);
  EXPECT_EQ(options.legacy_token_unit(), 3);  // AUTOMATIC: deprecated, still valid.
  // Fields the library's message has itself keep their number.
  EXPECT_EQ(options.idempotency_level(), proto2::MethodOptions::IDEMPOTENT);
  // A mirror left under its old number would have no field in the in-house message and would end
  // up here, so an empty set shows that nothing was missed.
  EXPECT_TRUE(options.unknown_fields().empty());
}

// The expected values are the defaults declared in the in-house schema, several of them not zero.
// Where presence matters the has_ call is checked too, because the getter alone cannot tell an
// unset field from one set to its default.
TEST_F(OptionsTest, AbsentMethodOptionsReadAsDefaults) {
  proto2::MethodOptions options = proto2::ReadOptions(*service()->FindMethodByName("Plain"));
  EXPECT_FALSE(options.has_deadline());
  EXPECT_EQ(options.deadline(), -1);
  EXPECT_EQ(options.client_logging(), 256);
  EXPECT_EQ(options.server_logging(), 256);
  EXPECT_FALSE(options.has_security_level());
  EXPECT_EQ(options.security_level(), proto2::MethodOptions::NONE);
  EXPECT_FALSE(options.has_server_required_security_level());
  // Unset reads as the strictest level here, while the unset security_level above reads as NONE;
  // the two defaults must not be confused.
  EXPECT_EQ(options.server_required_security_level(),
            proto2::MethodOptions::STRONG_PRIVACY_AND_INTEGRITY);
  EXPECT_EQ(options.legacy_client_initial_tokens(), -1);
  EXPECT_EQ(options.legacy_server_initial_tokens(), -1);
  EXPECT_EQ(options.client_max_tokens(), 16000000);
  EXPECT_EQ(options.server_max_tokens(), 16000000);
  EXPECT_EQ(options.legacy_token_unit(), proto2::MethodOptions::BYTEGRACE);
  EXPECT_EQ(options.log_level(), proto2::MethodOptions::LOG_HEADER_AND_NON_PRIVATE_PAYLOAD_INTERNAL);
  EXPECT_EQ(options.request_format(), proto2::MethodOptions::UNCOMPRESSED);
}

TEST_F(OptionsTest, ServiceFieldAndExtensionOptions) {
  proto2::ServiceOptions service_options = proto2::ReadOptions(*service());
  EXPECT_EQ(service_options.failure_detection_delay(), 4.5);
  EXPECT_FALSE(service_options.multicast_stub());

  const Descriptor* annotated = proto2test::Annotated::descriptor();
  proto2::FieldOptions secret = proto2::ReadOptions(*annotated->FindFieldByName("secret"));
  EXPECT_TRUE(secret.debug_redact());
  EXPECT_TRUE(secret.deprecated());
  EXPECT_TRUE(secret.enforce_utf8());  // Default true when unset.

  // Extensions of other schemas survive the re-reading and decode by number.
  proto2::FieldOptions email = proto2::ReadOptions(*annotated->FindFieldByName("email"));
  // The generated extension identifier belongs to the library's FieldOptions and cannot be used on
  // the in-house message. Encoding the in-house copy and parsing it as the library's type shows
  // that the extension kept both its number and its value.
  google::protobuf::FieldOptions library;
  ASSERT_TRUE(library.ParseFromString(email.SerializeAsString()));
  EXPECT_EQ(library.GetExtension(datapol::semantic_type), datapol::ST_EMAIL_ID);
}

// Works on the library's options directly, without ReadOptions, and finds the extension by number
// instead of through its generated identifier.
TEST_F(OptionsTest, SemanticTypeReadableByNumberThroughDescriptors) {
  const FieldDescriptor* email = proto2test::Annotated::descriptor()->FindFieldByName("email");
  const FieldDescriptor* plain = proto2test::Annotated::descriptor()->FindFieldByName("plain");
  // RegisteringDatabase registers nothing for a lookup by extension number. Fetching the
  // descriptors above first brings in their file and its imports, among them the one declaring
  // this extension.
  const FieldDescriptor* ext = DescriptorPool::generated_pool()->FindExtensionByNumber(
      google::protobuf::FieldOptions::descriptor(), proto2::option_numbers::kSemanticType);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->full_name(), "datapol.semantic_type");
  const auto* reflection = email->options().GetReflection();
  EXPECT_EQ(reflection->GetEnumValue(email->options(), ext), datapol::ST_EMAIL_ID);
  // Presence and value are checked apart: the field without the annotation reports it absent, yet
  // reading it still yields the default.
  EXPECT_FALSE(reflection->HasField(plain->options(), ext));
  EXPECT_EQ(plain->options().GetExtension(datapol::semantic_type), datapol::ST_NOT_SPECIFIED);
}

// Every mirror stands for an in-house field of the same name, type and label,
// and the table maps it to that field's number.
TEST_F(OptionsTest, EveryMirrorMatchesItsInHouseField) {
  const google::protobuf::FileDescriptor* file =
      DescriptorPool::generated_pool()->FindFileByName("net/proto2/proto/mirror_options.proto");
  ASSERT_NE(file, nullptr);
  int mirrors = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* scope = file->message_type(i);
    for (int j = 0; j < scope->extension_count(); ++j) {
      const FieldDescriptor* mirror = scope->extension(j);
      const Descriptor* library = mirror->containing_type();
      // The in-house message has the same short name in package proto2, so MethodOptions is
      // compared with proto2.MethodOptions.
      const Descriptor* in_house = DescriptorPool::generated_pool()->FindMessageTypeByName(
          "proto2." + library->name());
      ASSERT_NE(in_house, nullptr) << library->name();
      // A mirror missing from the table gives 0, no field has that number, and the null check
      // below then stops the test with the mirror's name.
      int number = proto2::InHouseFieldNumber(*library, mirror->number());
      const FieldDescriptor* field = in_house->FindFieldByNumber(number);
      ASSERT_NE(field, nullptr) << mirror->full_name();
      EXPECT_EQ(field->name(), mirror->name()) << mirror->full_name();
      EXPECT_EQ(field->type(), mirror->type()) << mirror->full_name();
      EXPECT_EQ(field->is_repeated(), mirror->is_repeated()) << mirror->full_name();
      // The type accessors return null for fields of other kinds. Comparing addresses demands the
      // very same enum or message, so a look-alike copy with equal values would not pass.
      if (field->enum_type() != nullptr) {
        EXPECT_EQ(field->enum_type(), mirror->enum_type()) << mirror->full_name();
      }
      if (field->message_type() != nullptr) {
        EXPECT_EQ(field->message_type(), mirror->message_type()) << mirror->full_name();
      }
      // The library's own message must not use the number itself.
      EXPECT_EQ(library->FindFieldByNumber(number), nullptr) << mirror->full_name();
      ++mirrors;
    }
  }
  // Guards against a pass with nothing compared: were the mirror file empty, the loops would end
  // without a single check.
  EXPECT_GT(mirrors, 60);
  // The lookup takes mirror numbers only. 8 is already the in-house number of deadline, so it has
  // no translation.
  EXPECT_EQ(proto2::InHouseFieldNumber(*google::protobuf::MethodOptions::descriptor(), 8), 0);
}

}  // namespace
