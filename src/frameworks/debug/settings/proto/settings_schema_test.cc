// The debug settings schemas: one-of and presence, map entries, the
// message-set extension and its option, reserved and deprecated marks, and
// registration.
#include "frameworks/debug/settings/proto/settings_schema.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "frameworks/debug/settings/proto/debug_settings_extension.pb.h"
#include "frameworks/debug/settings/proto/identity.pb.h"
#include "security/narv/l2/internal/securewrapper/multihop_clients/boundary_proxy.pb.h"

namespace frameworks::debug::settings::proto {
namespace {

using google::protobuf::DescriptorPool;
using proto2::bridge::MessageSet;

// Takes ints so that a value such as 0x9a can be written without a narrowing error where char is
// signed. Bytes are appended one at a time, so zeros survive: {0x58, 0x00} gives a string of
// length two.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

class DebugSettingsSchemas : public testing::Test {
 protected:
  // Runs before each test in the fixture, so the registration call has to tolerate being repeated
  // within one process.
  void SetUp() override { InitDebugSettingsSchemas(); }
};

TEST_F(DebugSettingsSchemas, IdentityOneofAndPresence) {
  Identity identity;
  identity.set_opted_in_by_aldune_id(3);
  identity.set_aldune_id(1);
  identity.set_test_instance_id("t");
  // Setting test_instance_id cleared aldune_id, because a one-of keeps just the member set last.
  // opted_in_by_aldune_id lies outside that one-of and keeps its 3.
  EXPECT_FALSE(identity.has_aldune_id());
  EXPECT_EQ(identity.type_case(), Identity::kTestInstanceId);
  EXPECT_EQ(identity.opted_in_by_aldune_id(), 3);

  Identity unset;
  EXPECT_FALSE(unset.is_cloud_service_account());
  EXPECT_FALSE(unset.has_is_cloud_service_account());
  unset.set_is_cloud_service_account(false);
  EXPECT_TRUE(unset.has_is_cloud_service_account());
  // With explicit presence a false that was set is still written: 0x58 is field 11 as a varint (11
  // << 3 | 0), followed by the value 0.
  EXPECT_EQ(unset.SerializeAsString(), Bytes({0x58, 0x00}));

  // Field 5 is reserved: on the wire it stays an unknown field.
  Identity parsed;
  ASSERT_TRUE(parsed.ParseFromString(Bytes({0x28, 0x01})));
  // 0x28 is 5 << 3 | 0, so the input is field 5 as a varint with value 1. The parser keeps it
  // aside and writes the same two bytes back, so data from a writer that still uses the number is
  // not lost.
  ASSERT_EQ(parsed.GetReflection()->GetUnknownFields(parsed).field_count(), 1);
  EXPECT_EQ(parsed.GetReflection()->GetUnknownFields(parsed).field(0).number(), 5);
  EXPECT_EQ(parsed.SerializeAsString(), Bytes({0x28, 0x01}));
}

TEST_F(DebugSettingsSchemas, LaterMapEntryWins) {
  DebugSettings first;
  (*first.mutable_settings())[1].mutable_value()->set_type_url("first");
  DebugSettings second;
  (*second.mutable_settings())[1].mutable_value()->set_type_url("second");
  DebugSettings parsed;
  // Parsing two serialized messages joined end to end acts as a merge. Both carry map key 1, and a
  // repeated key replaces the whole entry, so one entry remains and it holds "second".
  ASSERT_TRUE(parsed.ParseFromString(first.SerializeAsString() + second.SerializeAsString()));
  ASSERT_EQ(parsed.settings().size(), 1u);
  EXPECT_EQ(parsed.settings().at(1).value().type_url(), "second");
}

TEST_F(DebugSettingsSchemas, MessageSetExtension) {
  MessageSet set;
  set.MutableExtension(DebugSettingsExtension::message_set_extension)->mutable_signed_settings()->set_signature("s");
  const std::string wire = set.SerializeAsString();
  // The message-set item opens with 0x0b, the start of group 1, then 0x10, the tag of the type id.
  // The next four bytes are the varint 157792538, the extension's number, and 0x1a is the tag of
  // the payload. The length and payload after these seven bytes are covered by the parse below.
  EXPECT_EQ(wire.substr(0, 7), Bytes({0x0b, 0x10, 0x9a, 0xf2, 0x9e, 0x4b, 0x1a}));
  MessageSet parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  ASSERT_TRUE(parsed.HasExtension(DebugSettingsExtension::message_set_extension));
  EXPECT_EQ(parsed.GetExtension(DebugSettingsExtension::message_set_extension).signed_settings().signature(), "s");
  EXPECT_FALSE(MessageSet().HasExtension(DebugSettingsExtension::message_set_extension));
}

TEST_F(DebugSettingsSchemas, OptionsReservedAndDeprecatedMarks) {
  // The extension is declared inside DebugSettingsExtension, so its full name includes the message
  // name as well as the package.
  const google::protobuf::FieldDescriptor* ext =
      DescriptorPool::generated_pool()->FindExtensionByName(
          "frameworks.debug.settings.proto.DebugSettingsExtension.message_set_extension");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), 157792538);
  const auto& alteration = ext->options().GetExtension(boundary_proxy::proto_modifier::alteration);
  EXPECT_TRUE(alteration.has_remove_entirely());
  EXPECT_TRUE(alteration.remove_entirely());
  EXPECT_FALSE(alteration.has_sort_numora_tag_string());
  EXPECT_FALSE(alteration.has_remove_if_regex_not_matched());
  EXPECT_FALSE(alteration.has_strip_all_except_change_id());

  const google::protobuf::Descriptor* identity = Identity::descriptor();
  EXPECT_TRUE(identity->IsReservedNumber(5));
  EXPECT_FALSE(identity->IsReservedNumber(10));
  // Number 10 is a plain gap: it is neither reserved nor used by a field, unlike 5, which is
  // reserved.
  EXPECT_EQ(identity->FindFieldByNumber(10), nullptr);
  EXPECT_TRUE(identity->FindFieldByName("anonymous_id")->options().deprecated());
  EXPECT_FALSE(identity->FindFieldByName("aldune_id")->options().deprecated());
  EXPECT_TRUE(AnonymousIdentity::descriptor()->options().deprecated());
  EXPECT_TRUE(DebugSettingsExtension::descriptor()->FindFieldByName("token")->options().deprecated());
  EXPECT_EQ(DebugSettingWithMetadata::descriptor()->FindFieldByName("unsanitized_debug_settings_url")
                ->containing_oneof()->name(),
            "origin");
}

TEST_F(DebugSettingsSchemas, FilesAreRegisteredAfterTheirImports) {
  // Each row lists a file's direct imports in declaration order. The vectors are compared element
  // by element, so reordering the imports in a .proto file fails the test just as adding one does.
  const std::pair<const char*, std::vector<std::string>> files[] = {
      {"frameworks/debug/settings/proto/identity.proto", {}},
      {"frameworks/debug/settings/proto/debug_settings.proto",
       {"frameworks/debug/settings/proto/identity.proto", "google/protobuf/any.proto",
        "google/protobuf/timestamp.proto"}},
      {"frameworks/debug/settings/proto/debug_settings_extension.proto",
       {"frameworks/debug/settings/proto/debug_settings.proto", "net/proto2/bridge/proto/message_set.proto",
        "security/narv/l2/internal/securewrapper/multihop_clients/boundary_proxy.proto"}},
  };
  for (const auto& [path, imports] : files) {
    const google::protobuf::FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(path);
    // Asserted before any use, since the lookup returns null for a file that is not registered and
    // the lines below dereference it.
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(file->package(), "frameworks.debug.settings.proto");
    std::vector<std::string> got;
    for (int i = 0; i < file->dependency_count(); ++i) got.push_back(file->dependency(i)->name());
    EXPECT_EQ(got, imports) << path;
  }
}

}  // namespace
}  // namespace frameworks::debug::settings::proto
