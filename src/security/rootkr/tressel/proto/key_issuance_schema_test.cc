// The key-issuance and signed-message schemas as the pool registers them: the
// mint wrapper in a message set, closed purposes, the domain's two one-ofs.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <string>
#include <vector>

#include "aldune/mint/protos/core/mint.pb.h"
#include "aldune/mint/protos/core/mint_schema.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "security/rootkr/tressel/proto/domain.pb.h"
#include "security/rootkr/tressel/proto/tressel.pb.h"
#include "security/rootkr/tressel/proto/tressel_schema.h"

namespace tressel {
namespace {

using google::protobuf::DescriptorPool;

// Both registrations run before each lookup, so a test may ask for a file or symbol without
// setting anything up first. The loop in the first test calls this many times, so the
// registrations have to tolerate being repeated.
const DescriptorPool& Pool() {
  InitTresselSchema();
  aldune_mint::InitMintSchema();
  return *DescriptorPool::generated_pool();
}

TEST(KeyIssuanceSchemaTest, FilesTypesAndImports) {
  struct FileCase {
    std::string path;
    std::vector<std::string> imports;
    std::vector<std::string> types;
  };
  // Imports are compared as ordered lists, in the order the .proto file declares them, so moving
  // an import fails the test just as dropping one does.
  const FileCase files[] = {
      {"aldune/mint/protos/core/mint.proto",
       {"cloud/identity/keymanager/proto/mint_subordinate_certificate.proto",
        "net/proto2/bridge/proto/message_set.proto"},
       {"aldune_mint.MintWrapper", "aldune_mint.MintWrapper.EncodingFormat",
        "aldune_mint.MintWrapper.message_set_extension"}},
      {"cloud/identity/keymanager/proto/mint_subordinate_certificate.proto",
       {},
       {"cloud_identity.SubordinateCertificate", "cloud_identity.SignedMessage", "cloud_identity.CmscValidationResult"}},
      {"security/signed_message/proto/signed_message.proto", {}, {"signed_message.SignedMessage"}},
      {"security/rootkr/tressel/proto/domain.proto", {"google/protobuf/empty.proto"}, {"tressel.Domain"}},
      {"security/rootkr/tressel/proto/tressel.proto",
       {"google/protobuf/timestamp.proto", "security/rootkr/tressel/proto/domain.proto",
        "security/signed_message/proto/signed_message.proto"},
       {"tressel.Lifetime", "tressel.RevocationId", "tressel.Authority", "tressel.Authority.Purpose",
        "tressel.RootAuthority", "tressel.TrustBundle", "tressel.TrustBundle.Metadata",
        "tressel.TrustBundle.Metadata.Version", "tressel.DigestedTrustBundle", "tressel.DigestedTrustBundle.Digest",
        "tressel.SubordinateAuthorityConfig", "tressel.SubordinateAuthorityConfigSet", "tressel.Tressel"}},
  };
  for (const FileCase& c : files) {
    SCOPED_TRACE(c.path);
    const auto* file = Pool().FindFileByName(c.path);
    // This stops the test on a missing file, because the lines below dereference the descriptor.
    ASSERT_NE(file, nullptr);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, c.imports);
    // The lookup takes the full name of a message, a nested enum or an extension alike. The pool
    // keeps one descriptor per file, so comparing pointers is enough to show that the symbol lives
    // in this file.
    for (const std::string& type : c.types) EXPECT_EQ(Pool().FindFileContainingSymbol(type), file) << type;
  }
  const auto* purpose = Pool().FindEnumTypeByName("tressel.Authority.Purpose");
  ASSERT_NE(purpose, nullptr);
  std::vector<int> numbers;
  for (int i = 0; i < purpose->value_count(); ++i) numbers.push_back(purpose->value(i)->number());
  // Number 3 has no name here, which the closed-enum test below relies on. The argument of value()
  // is an index, not a number: value(3) is the fourth entry, whose number is 4.
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 4}));
  EXPECT_EQ(purpose->value(3)->name(), "PURPOSE_PUBLIC_KEY_ACCESS");
  // The extension number doubles as the type id on the wire: the bytes 93 D3 B8 08 in the next
  // test are the varint of 17705363.
  const auto* item = Pool().FindExtensionByNumber(proto2::bridge::MessageSet::descriptor(), 17705363);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->message_type(), aldune_mint::MintWrapper::descriptor());
  const auto* mint = aldune_mint::MintWrapper::descriptor();
  const std::vector<int> reserved = {1, 2, 8, 10, 11, 12, 15, 16, 20};
  for (int n : reserved) EXPECT_TRUE(mint->IsReservedNumber(n)) << n;
  // Each number has to be reserved by an entry of its own. Writing 10, 11 and 12 as one range
  // would still pass the loop above but give 7 ranges instead of 9.
  EXPECT_EQ(mint->reserved_range_count(), static_cast<int>(reserved.size()));
}

TEST(KeyIssuanceSchemaTest, MintWrapperAndMessageSet) {
  aldune_mint::MintWrapper wrapper;
  // The getter returns the declared default while the field is unset, so presence has to be asked
  // for separately.
  EXPECT_EQ(wrapper.encoding_format(), aldune_mint::MintWrapper::KESTROM_RSA);
  EXPECT_FALSE(wrapper.has_encoding_format());
  wrapper.add_experiment_ids(1);
  wrapper.add_experiment_ids(2);
  // The ids are packed: 9A 01 is the tag 154, field 19 with wire type 2, then the length 2 and the
  // values 1 and 2 under that single tag.
  EXPECT_EQ(wrapper.SerializeAsString(), "\x9a\x01\x02\x01\x02");

  // Called for the registration alone; the returned pool is not needed.
  Pool();
  proto2::bridge::MessageSet set;
  set.MutableExtension(aldune_mint::MintWrapper::message_set_extension)->set_remote_host("h");
  // A message-set item is a group: 0B opens it, 10 introduces the type id, 1A 03 the three payload
  // bytes (field 3, length 1, "h"), and 0C closes it.
  const std::string bytes = "\x0b\x10\x93\xd3\xb8\x08\x1a\x03\x1a\x01h\x0c";
  EXPECT_EQ(set.SerializeAsString(), bytes);
  proto2::bridge::MessageSet back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  // Presence shows that the type id was matched to the extension, rather than the item being kept
  // as an unknown one.
  ASSERT_TRUE(back.HasExtension(aldune_mint::MintWrapper::message_set_extension));
  EXPECT_EQ(back.GetExtension(aldune_mint::MintWrapper::message_set_extension).remote_host(), "h");
}

TEST(KeyIssuanceSchemaTest, ClosedPurposesKeepUnknownNumbers) {
  Authority authority;
  // The length is given because the data holds a zero byte, at which a plain C string would end.
  // The packed list carries 0 and 3: 0 becomes PURPOSE_ANY, while 3 has no name and moves to the
  // unknown fields as a varint under the same field number 1.
  ASSERT_TRUE(authority.ParseFromString(std::string("\x0a\x02\x00\x03", 4)));
  ASSERT_EQ(authority.purposes_size(), 1);
  EXPECT_EQ(authority.purposes(0), Authority::PURPOSE_ANY);
  const auto& unknown = authority.GetReflection()->GetUnknownFields(authority);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 1);
  EXPECT_EQ(unknown.field(0).varint(), 3u);
}

TEST(KeyIssuanceSchemaTest, DomainOneofsAreIndependent) {
  Domain domain;
  domain.mutable_any_universe();
  domain.set_security_realm("realm");
  // Setting universe clears any_universe, its neighbour in the universe_domain one-of, but leaves
  // security_realm, which belongs to the other one-of. Below, global in turn displaces
  // security_realm and leaves universe alone.
  domain.set_universe("u");
  EXPECT_FALSE(domain.has_any_universe());
  EXPECT_EQ(domain.universe_domain_case(), Domain::kUniverse);
  EXPECT_EQ(domain.security_realm(), "realm");
  domain.mutable_global();
  EXPECT_FALSE(domain.has_security_realm());
  EXPECT_EQ(domain.domain_case(), Domain::kGlobal);
  EXPECT_EQ(domain.universe(), "u");
}

}  // namespace
}  // namespace tressel
