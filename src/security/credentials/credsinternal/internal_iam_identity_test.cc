// The internal IAM identity and credentials assertion schemas as the pool
// registers them, and the identity's travel in a message set.
#include "security/credentials/proto/internal_iam_identity_schema.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <string>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "security/credentials/credsinternal/credsinternal.h"
#include "security/credentials/proto/internal_iam_identity.pb.h"
#include "security/credentials/proto/wire_testing.h"

namespace security::credentials {
namespace {

using google::protobuf::DescriptorPool;
using security::wire_testing::Bytes;
using security::wire_testing::Encode;

// Checks that the identity and assertion schemas are registered, and that an identity survives
// being carried as a MessageSet extension. Both tests go through Pool(), which runs the
// registration before it hands out the generated pool. The registration runs again on each call,
// so it has to tolerate repeats. The second test pins the exact bytes of a small set, then parses
// them back.
const DescriptorPool& Pool() {
  InitInternalIAMIdentitySchema();
  return *DescriptorPool::generated_pool();
}

TEST(InternalIAMIdentitySchemaTest, Registered) {
  const auto* identity = Pool().FindFileByName("security/credentials/proto/internal_iam_identity.proto");
  const auto* assertion = Pool().FindFileByName("security/credentials/proto/creds_assertion.proto");
  ASSERT_NE(identity, nullptr);
  ASSERT_NE(assertion, nullptr);
  int messages = 0;
  for (int i = 0; i < identity->message_type_count(); ++i) {
    // Counts each top-level message plus its direct children, so a message nested two levels down
    // would not add to the 7.
    messages += 1 + identity->message_type(i)->nested_type_count();
  }
  EXPECT_EQ(messages, 7);
  EXPECT_EQ(assertion->message_type_count(), 2);
  EXPECT_EQ(assertion->dependency_count(), 0);
  const auto* ext = Pool().FindExtensionByName("security.credentials.internal_status_ext");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(Pool().FindExtensionByNumber(proto2::bridge::MessageSet::descriptor(), 322041944), ext);
  EXPECT_EQ(ext->message_type(), InternalIAMIdentity::descriptor());
  EXPECT_EQ(security::wire_testing::ReservedNumbers(InternalIAMContext::descriptor()), (std::vector<int>{5, 6}));
  EXPECT_EQ(security::wire_testing::ReservedNumbers(InternalIAMLoggingMetadata::descriptor()), std::vector<int>{1});
  EXPECT_TRUE(InternalIAMLoggingMetadata::descriptor()->FindFieldByName("deprecated_loggable_peer")->options()
                  .deprecated());
  // Numbers are compared in declaration order, not sorted. The gap at 5 and 6 is the reserved pair
  // checked above.
  EXPECT_EQ(security::wire_testing::DeclaredNumbers(InternalIAMContext::descriptor()),
            (std::vector<int>{1, 3, 16, 15, 9, 2, 7, 11, 8, 10, 4, 12, 13, 14}));
}

TEST(InternalIAMIdentitySchemaTest, RecordsAndMessageSet) {
  Pool();
  InternalIAMContext context;
  context.set_security_realm("r");
  // Asking for the mutable message selects this oneof member even though nothing is set inside it,
  // and that clears security_realm.
  context.mutable_peer_delegation_realms();
  EXPECT_EQ(context.realm_trust_set_case(), InternalIAMContext::kPeerDelegationRealms);
  EXPECT_EQ(context.security_realm(), "");

  EXPECT_EQ(credsinternal::GetEuc(nullptr), nullptr);
  EXPECT_EQ(credsinternal::GetEuc(&InternalIAMIdentity::default_instance()), nullptr);

  proto2::bridge::MessageSet set;
  set.MutableExtension(internal_status_ext)->mutable_iam()->set_principal(1);
  // 0B and 0C open and close the item group. 10 introduces the type id, and D8 F0 C7 99 01 is the
  // varint for 322041944. 1A 04 is the four-byte payload: 0A 02 wraps `iam`, and 08 01 is
  // principal = 1.
  const char* want = "0B 10 D8 F0 C7 99 01 1A 04 0A 02 08 01 0C";
  EXPECT_EQ(Encode(set), want);

  proto2::bridge::MessageSet full;
  InternalIAMIdentity* identity = full.MutableExtension(internal_status_ext);
  identity->mutable_iam()->set_prod_username("p");
  identity->mutable_euc()->set_access_assertion(EndUserCredentialsProto::ANONYMOUS);
  identity->mutable_log()->set_must_write_data_access_log(true);
  proto2::bridge::MessageSet back;
  ASSERT_TRUE(back.ParseFromString(full.SerializeAsString()));
  const InternalIAMIdentity& read = back.GetExtension(internal_status_ext);
  EXPECT_EQ(read.iam().prod_username(), "p");
  EXPECT_EQ(read.euc().access_assertion(), EndUserCredentialsProto::ANONYMOUS);
  EXPECT_TRUE(read.log().must_write_data_access_log());
  // Parsing the literal tests the decoder on its own, without relying on what the encoder above
  // produced.
  proto2::bridge::MessageSet from_bytes;
  ASSERT_TRUE(from_bytes.ParseFromString(Bytes(want)));
  EXPECT_EQ(from_bytes.GetExtension(internal_status_ext).iam().principal(), 1);
}

}  // namespace
}  // namespace security::credentials
