// The secure wrapper's schemas: crypto options, the PSP traffic key, the
// multihop integrity signature with its message-set extension and enums, and
// the boundary proxy's `alteration` field option.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>

#include "core/schema/schema_names.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "net/proto2/option_numbers.h"
#include "pontrel/membrane/fennet_attestation/boundary_proxy_attestation_signature.pb.h"
#include "security/credentials/proto/wire_testing.h"
#include "security/narv/l2/internal/lib/psp/psp.pb.h"
#include "security/narv/l2/internal/lib/psp/psp_schema.h"
#include "security/narv/l2/internal/securewrapper/multihop_clients/boundary_proxy.pb.h"
#include "security/narv/l2/internal/securewrapper/multihop_clients/boundary_proxy_schema.h"
#include "security/narv/l2/internal/securewrapper/narv2_crypto.pb.h"
#include "security/narv/l2/internal/securewrapper/narv2_multihop_integrity.pb.h"
#include "security/narv/l2/internal/securewrapper/securewrapper_schemas.h"
#include "securitytest/altered.pb.h"

namespace security_narv_l2 {
namespace {

namespace wt = security::wire_testing;
using google::protobuf::DescriptorPool;

constexpr char kMultihopFile[] = "security/narv/l2/internal/securewrapper/narv2_multihop_integrity.proto";

// Four calls cover the six files in the table: the notarization wrapper and the attestation
// signature are imports of the multihop file and get registered along with it.
TEST(SecureWrapperSchemaTest, FilesRegisteredWithTheirTypesAndImports) {
  InitNarv2CryptoSchema();
  InitPspSchema();
  InitNarv2MultihopIntegritySchema();
  boundary_proxy::proto_modifier::InitBoundaryProxySchema();
  const struct {
    // `extensions` counts only those declared at file level. The multihop file therefore has 0,
    // although NARV2MultihopEncryptedExtensions declares one inside itself, which is looked up by
    // its full name below.
    const char* file;
    int records, enums, extensions;
  } kCases[] = {
      {"security/narv/l2/internal/securewrapper/narv2_crypto.proto", 2, 0, 0},
      {"security/narv/l2/internal/lib/psp/psp.proto", 1, 0, 0},
      {kMultihopFile, 2, 5, 0},
      {"security/fennet/xuniverse/proto/core/notarization_wrapper.proto", 1, 0, 0},
      {"pontrel/membrane/fennet_attestation/boundary_proxy_attestation_signature.proto", 1, 0, 0},
      {"security/narv/l2/internal/securewrapper/multihop_clients/boundary_proxy.proto", 1, 0, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(c.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->message_type_count(), c.records);
    EXPECT_EQ(file->enum_type_count(), c.enums);
    EXPECT_EQ(file->extension_count(), c.extensions);
  }

  const auto* multihop = DescriptorPool::generated_pool()->FindFileByName(kMultihopFile);
  std::vector<std::string> imports;
  for (int i = 0; i < multihop->dependency_count(); ++i) imports.push_back(multihop->dependency(i)->name());
  EXPECT_EQ(imports, (std::vector<std::string>{
                         "google/protobuf/timestamp.proto",
                         "security/fennet/xuniverse/proto/core/notarization_wrapper.proto",
                         "pontrel/membrane/fennet_attestation/boundary_proxy_attestation_signature.proto",
                         "net/proto2/bridge/proto/message_set.proto"}));
  // The timestamp import is public, so a schema importing the multihop file can use the timestamp
  // type without importing it too.
  ASSERT_EQ(multihop->public_dependency_count(), 1);
  EXPECT_EQ(multihop->public_dependency(0)->name(), "google/protobuf/timestamp.proto");

  const auto* ext = DescriptorPool::generated_pool()->FindExtensionByName(
      "security_narv_l2.NARV2MultihopEncryptedExtensions.message_set_extension");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), 525002207);
  EXPECT_EQ(ext->containing_type()->full_name(), "proto2.bridge.MessageSet");

  const auto* alteration =
      DescriptorPool::generated_pool()->FindExtensionByName("boundary_proxy.proto_modifier.alteration");
  ASSERT_NE(alteration, nullptr);
  // The number is checked against the shared constant and again as a literal. If schema and
  // constant were changed together, the first check would still pass and the second would fail.
  EXPECT_EQ(alteration->number(), proto2::option_numbers::kAlteration);
  EXPECT_EQ(alteration->number(), 535801346);
  EXPECT_EQ(alteration->containing_type()->full_name(), "google.protobuf.FieldOptions");
}

// The two records treat presence differently. In the crypto options a scalar set to its default
// value is not written at all, while a submessage is written even when empty: 0A 00 is field 1
// with length zero.
TEST(SecureWrapperSchemaTest, CryptoOptionsAndTrafficKeyPresence) {
  SecureWrapperCryptoOptions zero;
  zero.set_multihop_integrity_passthrough_enabled(false);
  zero.set_credentials_filepath("");
  EXPECT_EQ(wt::Encode(zero), "");
  SecureWrapperCryptoOptions destination;
  destination.mutable_cross_universe_destination();
  EXPECT_EQ(wt::Encode(destination), "0A 00");
  SecureWrapperCryptoOptions back;
  ASSERT_TRUE(back.ParseFromString(wt::Bytes("0A 00")));
  EXPECT_TRUE(back.has_cross_universe_destination());

  // In the traffic key a field that was set is written whatever its value: 08 00 is an spi of 0,
  // and 12 00 below is an empty key. Only has_spi() tells a zero spi from a missing one, since
  // both read as 0.
  PspTrafficKeyProto spi_zero;
  spi_zero.set_spi(0);
  EXPECT_EQ(wt::Encode(spi_zero), "08 00");
  PspTrafficKeyProto absent;
  EXPECT_EQ(wt::Encode(absent), "");
  EXPECT_EQ(absent.spi(), 0u);
  // The schema spells out a default for spi; reading 0 from an absent field would not prove that
  // by itself.
  EXPECT_TRUE(PspTrafficKeyProto::descriptor()->FindFieldByName("spi")->has_default_value());
  PspTrafficKeyProto read;
  ASSERT_TRUE(read.ParseFromString(wt::Bytes("08 00")));
  EXPECT_TRUE(read.has_spi());
  PspTrafficKeyProto empty_key;
  empty_key.set_key("");
  EXPECT_EQ(wt::Encode(empty_key), "12 00");
}

// A signature with nothing set encodes to no bytes, and parsing no bytes succeeds. Success in
// parsing thus says nothing about content, and a reader has to ask the has_ methods.
TEST(SecureWrapperSchemaTest, IntegritySignatureRoundTrips) {
  NARV2E2EIntegritySignature empty;
  EXPECT_EQ(wt::Encode(empty), "");
  NARV2E2EIntegritySignature back;
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_FALSE(back.has_signature());
  EXPECT_FALSE(back.has_attestation_signature());

  // The values are out of alphabetical order with an empty one in the middle, so sorting, dropping
  // or merging elements would show.
  pontrel::membrane::BoundaryProxyAttestationSignature three;
  for (const char* s : {"b", "", "a"}) three.add_signature(s);
  pontrel::membrane::BoundaryProxyAttestationSignature three_back;
  ASSERT_TRUE(three_back.ParseFromString(three.SerializeAsString()));
  EXPECT_EQ(std::vector<std::string>(three_back.signature().begin(), three_back.signature().end()),
            (std::vector<std::string>{"b", "", "a"}));
}

TEST(SecureWrapperSchemaTest, EncryptedExtensionsInAMessageSet) {
  // The group runs from 0B to 0C. After 10 comes the type id 525002207 as the varint DF CB AB FA
  // 01, then 1A 02 announces a payload of two bytes: 0A 00, field 1 as an empty submessage.
  constexpr char kBytes[] = "0B 10 DF CB AB FA 01 1A 02 0A 00 0C";
  proto2::bridge::MessageSet set;
  set.MutableExtension(NARV2MultihopEncryptedExtensions::message_set_extension)->mutable_encrypted_extensions();
  EXPECT_EQ(wt::Encode(set), kBytes);
  proto2::bridge::MessageSet typed;
  ASSERT_TRUE(typed.ParseFromString(wt::Bytes(kBytes)));
  ASSERT_TRUE(typed.HasExtension(NARV2MultihopEncryptedExtensions::message_set_extension));
  EXPECT_TRUE(typed.GetExtension(NARV2MultihopEncryptedExtensions::message_set_extension).has_encrypted_extensions());
  // The typed reader must leave nothing in the unknown fields; the reader without the extension,
  // below, keeps the same item there.
  EXPECT_EQ(typed.GetReflection()->GetUnknownFields(typed).field_count(), 0);

  // A pool that holds only the message set file knows no such item.
  google::protobuf::DescriptorPool pool;
  // Copying the compiled file's descriptor into a separate pool gives the same MessageSet type
  // without the extensions registered in the generated pool. BuildFile returns null if the copy is
  // not accepted.
  google::protobuf::FileDescriptorProto file;
  proto2::bridge::MessageSet::descriptor()->file()->CopyTo(&file);
  ASSERT_NE(pool.BuildFile(file), nullptr);
  // The declaration order matters: the message must be destroyed before its factory, and the
  // factory before the pool, and locals are destroyed in reverse order.
  google::protobuf::DynamicMessageFactory factory(&pool);
  std::unique_ptr<google::protobuf::Message> dynamic(
      factory.GetPrototype(pool.FindMessageTypeByName("proto2.bridge.MessageSet"))->New());
  ASSERT_TRUE(dynamic->ParseFromString(wt::Bytes(kBytes)));
  // The item the reader does not know is kept as one unknown field and written back as the same
  // bytes, so passing a set through such a reader loses nothing.
  EXPECT_EQ(dynamic->GetReflection()->GetUnknownFields(*dynamic).field_count(), 1);
  EXPECT_EQ(wt::Encode(*dynamic), kBytes);
}

// Numbers with a declared name give that name and others give their digits: the failure reason 9
// is named, while 10 comes back as "10".
TEST(SecureWrapperSchemaTest, EnumsNameTheirValuesOrDigits) {
  const struct {
    const google::protobuf::EnumDescriptor* type;
    int number;
    const char* text;
  } kCases[] = {
      {MultihopIntegrityFailedReason_descriptor(), 9, "FAILED_BECAUSE_RPC_CANCELLED"},
      {MultihopIntegrityFailedReason_descriptor(), 10, "10"},
      {MultihopIntegrityResult_descriptor(), 4, "UNREGISTERED"},
      {MultihopIntegrityAction_descriptor(), 2, "NARV_UNWRAP"},
      {MultihopIntegrityRpcType_descriptor(), 1, "RPC_REQUEST"},
      {MultihopIntegritySkippedReason_descriptor(), 4, "SKIPPED_BECAUSE_BOUNDARY_PROXY_MESSAGE"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(core::schema::EnumValueName(c.type, c.number), c.text) << c.type->name() << " " << c.number;
  }
  // The table samples only some numbers, so these counts are what notices a value being added or
  // removed.
  EXPECT_EQ(MultihopIntegrityFailedReason_descriptor()->value_count(), 10);
  EXPECT_EQ(MultihopIntegritySkippedReason_descriptor()->value_count(), 5);
}

// Reads the option from a field of a compiled test schema. `note` sets one member of it, and the
// others must report themselves as absent; `plain` has no option and shows that nothing is applied
// by default.
TEST(SecureWrapperSchemaTest, AlterationReadsBackThroughTheDescriptor) {
  const auto* note = securitytest::Altered::descriptor()->FindFieldByName("note");
  // This has to be asserted first: GetExtension on a field without the option returns a default
  // record instead of failing, which would hide the real cause.
  ASSERT_TRUE(note->options().HasExtension(boundary_proxy::proto_modifier::alteration));
  const auto& alteration = note->options().GetExtension(boundary_proxy::proto_modifier::alteration);
  EXPECT_TRUE(alteration.has_remove_entirely());
  EXPECT_TRUE(alteration.remove_entirely());
  EXPECT_FALSE(alteration.has_sort_numora_tag_string());
  EXPECT_FALSE(alteration.has_remove_if_regex_not_matched());
  EXPECT_FALSE(alteration.has_strip_all_except_change_id());
  const auto* plain = securitytest::Altered::descriptor()->FindFieldByName("plain");
  EXPECT_FALSE(plain->options().HasExtension(boundary_proxy::proto_modifier::alteration));
}

}  // namespace
}  // namespace security_narv_l2
