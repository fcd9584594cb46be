// The control-plane annotations and the front end's extension schemas: what is
// registered, how the options resolve, and the encodings of their edge cases.
#include "velmor/internal/cloud/control2/annotations_schema.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "cloud/control2/frontend/extensions/protos/extension_registry.pb.h"
#include "cloud/control2/frontend/extensions/protos/tenant_extension_config.pb.h"
#include "core/schema/schema_names.h"
#include "velmor/internal/cloud/control2/annotations.pb.h"

namespace velmor::internal::cloud::control2 {
namespace {

using google::protobuf::DescriptorPool;
namespace ext = ::cloud::control2::frontend::extensions::protos;

class AnnotationsSchemaTest : public testing::Test {
 protected:
  // Runs before each test, so any of them can run alone or in any order.
  void SetUp() override { InitAnnotationsSchema(); }
};

TEST_F(AnnotationsSchemaTest, RegistersTheFilesWithTheirCounts) {
  // The generated pool holds the schemas compiled into the program, so a null result below means
  // that the file was not linked in.
  const auto* pool = DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("velmor/internal/cloud/control2/annotations.proto");
  ASSERT_NE(file, nullptr);
  int messages = 0;
  // Starts from the enums declared at file level; those nested in messages are added as the walk
  // reaches them.
  int enums = file->enum_type_count();
  int fields = 0;
  // A work list replaces recursion over nested messages. Each popped message is counted once and
  // pushes its direct children: one message with two nested ones gives 3. The visiting order does
  // not matter, since only sums are kept.
  std::vector<const google::protobuf::Descriptor*> pending;
  for (int i = 0; i < file->message_type_count(); ++i) pending.push_back(file->message_type(i));
  while (!pending.empty()) {
    const auto* m = pending.back();
    pending.pop_back();
    ++messages;
    enums += m->enum_type_count();
    fields += m->field_count();
    for (int i = 0; i < m->nested_type_count(); ++i) pending.push_back(m->nested_type(i));
  }
  // The total includes nested messages, and a map field would add its generated entry type, so
  // adding either changes this number.
  EXPECT_EQ(messages, 26);
  EXPECT_EQ(enums, 7);
  EXPECT_EQ(fields, 202);
  // Counts the extensions declared at file level: the options frontend, backend and handler.
  EXPECT_EQ(file->extension_count(), 3);
  EXPECT_EQ(file->service_count(), 0);

  const auto* registry = pool->FindFileByName("cloud/control2/frontend/extensions/protos/extension_registry.proto");
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(registry->enum_type_count(), 1);
  EXPECT_EQ(registry->message_type_count(), 0);
  const auto* tenant = pool->FindFileByName("cloud/control2/frontend/extensions/protos/tenant_extension_config.proto");
  ASSERT_NE(tenant, nullptr);
  EXPECT_EQ(tenant->message_type_count(), 2);
}

TEST_F(AnnotationsSchemaTest, OneNumberNamesFrontendOnServicesAndHandlerOnMethods) {
  const auto* pool = DescriptorPool::generated_pool();
  // Extension numbers are unique per extended message, not globally. The same number can therefore
  // name one option on ServiceOptions and another on MethodOptions, and the lookup needs the
  // extended type as well as the number.
  const auto* service_ext = pool->FindExtensionByNumber(
      google::protobuf::ServiceOptions::descriptor(), 138450332);
  const auto* method_ext = pool->FindExtensionByNumber(
      google::protobuf::MethodOptions::descriptor(), 138450332);
  // These stop the test before the names are read through a null pointer.
  ASSERT_NE(service_ext, nullptr);
  ASSERT_NE(method_ext, nullptr);
  EXPECT_EQ(service_ext->full_name(), "velmor.internal.cloud.control2.frontend");
  EXPECT_EQ(method_ext->full_name(), "velmor.internal.cloud.control2.handler");
  EXPECT_EQ(pool->FindExtensionByNumber(google::protobuf::ServiceOptions::descriptor(), 139855233)->full_name(),
            "velmor.internal.cloud.control2.backend");
}

TEST_F(AnnotationsSchemaTest, HandlerOneofYieldsOnlyTheChosenAlternative) {
  google::protobuf::MethodOptions options;
  // Asking for the mutable alternative is what selects it in the one-of, even before its field is
  // set.
  options.MutableExtension(handler)->mutable_get_resource()->set_name_template("{name}");
  // Going through the wire format shows that the choice survives encoding, rather than just being
  // remembered by the object that set it.
  const std::string wire = options.SerializeAsString();
  google::protobuf::MethodOptions read;
  ASSERT_TRUE(read.ParseFromString(wire));
  const HandlerConfig& config = read.GetExtension(handler);
  EXPECT_EQ(config.method_case(), HandlerConfig::kGetResource);
  EXPECT_EQ(config.get_resource().name_template(), "{name}");
  EXPECT_FALSE(config.has_list_resources());
  // Reading an alternative that is not chosen returns its default instance, so the text is empty
  // and the choice stays as it was.
  EXPECT_EQ(config.list_resources().collection_name_template(), "");
}

// A number with a declared value gives that value's name; an undeclared one gives its decimal
// digits, as 9 and 5 do here.
TEST_F(AnnotationsSchemaTest, EnumTextsGiveNamesOrDecimalDigits) {
  const struct {
    const google::protobuf::EnumDescriptor* type;
    int number;
    const char* text;
  } cases[] = {
      {PassthroughMethodConfig::ResourceOperation_descriptor(), 3, "SYNC_MUTATE"},
      {PassthroughMethodConfig::ResourceOperation_descriptor(), 9, "9"},
      {TtlExpirationBehavior_descriptor(), 2, "ABORT"},
      {ext::Extension_descriptor(), 2, "EXTENSION_TAGGING"},
      {ext::Extension_descriptor(), 5, "5"},
  };
  // The number is printed on failure to tell which row of the table went wrong.
  for (const auto& c : cases) EXPECT_EQ(core::schema::EnumValueName(c.type, c.number), c.text) << c.number;
}

TEST_F(AnnotationsSchemaTest, EncodingsOfTheEdgeCases) {
  MutateMethodConfig zero;
  // The field does not track presence, so an explicit zero looks the same as an unset field and
  // takes no bytes.
  zero.set_operation_ttl_minutes(0);
  EXPECT_EQ(zero.SerializeAsString(), "");
  MutateMethodConfig ttl;
  ttl.set_operation_ttl_minutes(1.5);
  // The length is given because the bytes contain NULs: built from the bare literal, the string
  // would stop after two bytes. A two-byte tag and an eight-byte double make 10.
  EXPECT_EQ(ttl.SerializeAsString(), std::string("\xe1\x0c\x00\x00\x00\x00\x00\x00\xf8\x3f", 10));

  const auto* mutate = MutateMethodConfig::descriptor();
  // Reserved numbers cannot be given to new fields, which keeps old encoded data from being read
  // as something else.
  ASSERT_EQ(mutate->reserved_range_count(), 2);
  EXPECT_TRUE(mutate->IsReservedNumber(101));
  EXPECT_TRUE(mutate->IsReservedNumber(213));

  ext::ExtensionConfig unspecified;
  unspecified.set_extension(ext::EXTENSION_UNSPECIFIED);
  // The unspecified value is the enum's zero and is omitted when written, so the empty string has
  // to decode back to it.
  EXPECT_EQ(unspecified.SerializeAsString(), "");
  ext::ExtensionConfig back;
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_EQ(back.extension(), ext::EXTENSION_UNSPECIFIED);
  // A default-constructed config holds no entries, so a caller can loop over it without a presence
  // check.
  EXPECT_TRUE(ext::TenantExtensionsConfig().extension_configs().empty());

  // An undeclared number survives a decode and re-encode unchanged.
  const std::string unknown_value("\x08\x05", 2);
  // The number in the encoded value is 5, which the text table above shows has no name in this
  // enum.
  ext::ExtensionConfig kept;
  ASSERT_TRUE(kept.ParseFromString(unknown_value));
  EXPECT_EQ(kept.SerializeAsString(), unknown_value);
}

}  // namespace
}  // namespace velmor::internal::cloud::control2
