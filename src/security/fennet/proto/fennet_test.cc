// The credential token schemas: registration and the public import, the
// token's byte chain, the description's revocation list, the arguments record
// in a message set, the mint result codes and the comments' option.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "core/schema/schema_names.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "security/credentials/proto/wire_testing.h"
#include "security/fennet/proto/fennet.pb.h"
#include "security/fennet/proto/fennet_schema.h"
#include "security/narv/l2/internal/securewrapper/multihop_clients/boundary_proxy.pb.h"
#include "securitytest/token_holder.pb.h"

namespace fennet {
namespace {

namespace wt = security::wire_testing;
using google::protobuf::DescriptorPool;

// Registration comes first because the lookups below expect the schema in the generated pool. The
// imports are compared as an ordered list, so moving an import line in the schema fails the test
// as well.
TEST(FennetSchemaTest, RegisteredWithTheCoreFilePublic) {
  InitFennetSchema();
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("security/fennet/proto/fennet.proto");
  ASSERT_NE(file, nullptr);
  std::vector<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  EXPECT_EQ(imports, (std::vector<std::string>{
                         "security/fennet/proto/core/fennet_core.proto",
                         "security/credentials/proto/principal.proto",
                         "net/proto2/bridge/proto/message_set.proto",
                         "security/narv/l2/internal/securewrapper/multihop_clients/boundary_proxy.proto"}));
  // The public import lets a schema that imports only fennet.proto use the Fennet type declared in
  // the core file; the TokenHolder check below relies on it.
  ASSERT_EQ(file->public_dependency_count(), 1);
  EXPECT_EQ(file->public_dependency(0)->name(), "security/fennet/proto/core/fennet_core.proto");
  EXPECT_EQ(file->message_type_count(), 3);
  EXPECT_EQ(file->public_dependency(0)->message_type_count(), 1);
  EXPECT_EQ(DescriptorPool::generated_pool()->FindEnumTypeByName("fennet.MintResponse.Code"),
            MintResponse::Code_descriptor());
  // A schema that imports only the description file names the token.
  EXPECT_EQ(securitytest::TokenHolder::descriptor()->FindFieldByName("token")->message_type(), Fennet::descriptor());

  // The extension is declared inside FennetArgs, so the message name is part of its full name. Its
  // number is the type id that appears in the message set bytes further down.
  const auto* ext = DescriptorPool::generated_pool()->FindExtensionByName("fennet.FennetArgs.message_set_extension");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), 16343551);
  // The numbers come in the order of declaration, which is why 7 stands between 3 and 4.
  EXPECT_EQ(wt::DeclaredNumbers(FennetDescription::descriptor()), (std::vector<int>{1, 2, 3, 7, 4, 5, 6, 8}));
}

// The token is a chain in which position matters: the empty middle part must come back as an
// element of its own, and the order must hold.
TEST(FennetSchemaTest, TokenAndDescriptionEncodings) {
  Fennet token;
  for (const char* part : {"m1", "", "m3"}) token.add_signature_and_message(part);
  Fennet token_back;
  ASSERT_TRUE(token_back.ParseFromString(token.SerializeAsString()));
  EXPECT_EQ(std::vector<std::string>(token_back.signature_and_message().begin(), token_back.signature_and_message().end()),
            (std::vector<std::string>{"m1", "", "m3"}));

  FennetDescription description;
  description.add_revocation_id(1);
  description.add_revocation_id(2);
  description.set_not_before(-1);
  // Tag 10 is field 2 as a varint, and -1 takes ten bytes, nine FF and a 01. Tag 38 is field 7 as
  // a varint, repeated for each id because the list is written unpacked. Field 2 comes first
  // although the ids were added before it.
  constexpr char kUnpacked[] = "10 FF FF FF FF FF FF FF FF FF 01 38 01 38 02";
  EXPECT_EQ(wt::Encode(description), kUnpacked);
  FennetDescription packed;
  // Tag 3A is the same field 7 in packed form: a length of 2, then both ids. Readers must accept
  // either form, while writing goes back to one tag per id.
  ASSERT_TRUE(packed.ParseFromString(wt::Bytes("3A 02 01 02")));
  EXPECT_EQ(std::vector<uint64_t>(packed.revocation_id().begin(), packed.revocation_id().end()),
            (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(wt::Encode(packed), "38 01 38 02");
  FennetDescription negative;
  ASSERT_TRUE(negative.ParseFromString(wt::Bytes(kUnpacked)));
  EXPECT_EQ(negative.not_before(), -1);
}

TEST(FennetSchemaTest, ArgumentsInAMessageSetAndMintCodes) {
  // 0B and 0C open and close the item's group. 10 introduces the type id, where FF C3 E5 07 is the
  // varint for 16343551, and 1A 00 is a payload of length zero. Calling MutableExtension is enough
  // to make the empty record present.
  constexpr char kBytes[] = "0B 10 FF C3 E5 07 1A 00 0C";
  proto2::bridge::MessageSet set;
  set.MutableExtension(FennetArgs::message_set_extension);
  EXPECT_EQ(wt::Encode(set), kBytes);
  proto2::bridge::MessageSet back;
  ASSERT_TRUE(back.ParseFromString(wt::Bytes(kBytes)));
  EXPECT_TRUE(back.HasExtension(FennetArgs::message_set_extension));
  // No unknown fields means the item was recognised as the typed extension and not merely carried
  // along as raw bytes.
  EXPECT_EQ(back.GetReflection()->GetUnknownFields(back).field_count(), 0);

  EXPECT_EQ(core::schema::EnumValueName(MintResponse::Code_descriptor(), 7), "REVOKED_FENNET");
  // 10 is the first number past the declared values, so the lookup falls back to its decimal
  // digits.
  EXPECT_EQ(core::schema::EnumValueName(MintResponse::Code_descriptor(), 10), "10");
  EXPECT_EQ(wt::DeclaredNumbers(MintResponse::Code_descriptor()), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// The option is read from the field's descriptor, so this tests what the schema declares, not what
// a proxy does with it. `restrictions` is the counterexample: the option belongs to single fields
// and not to the whole record.
TEST(FennetSchemaTest, CommentsAreDroppedByABoundaryProxy) {
  const auto* comments = FennetDescription::descriptor()->FindFieldByName("comments");
  ASSERT_TRUE(comments->options().HasExtension(boundary_proxy::proto_modifier::alteration));
  const auto& alteration = comments->options().GetExtension(boundary_proxy::proto_modifier::alteration);
  EXPECT_TRUE(alteration.has_remove_entirely());
  EXPECT_TRUE(alteration.remove_entirely());
  EXPECT_FALSE(alteration.has_strip_all_except_change_id());
  EXPECT_FALSE(FennetDescription::descriptor()->FindFieldByName("restrictions")->options().HasExtension(
      boundary_proxy::proto_modifier::alteration));
}

}  // namespace
}  // namespace fennet
