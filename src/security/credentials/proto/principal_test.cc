// The principal schema: registration, declaration order, encodings, the user
// record read as a principal, unknown fields and required fields.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "core/schema/schema_names.h"
#include "security/credentials/proto/principal.pb.h"
#include "security/credentials/proto/principal_schema.h"
#include "security/credentials/proto/wire_testing.h"

namespace security::credentials {
namespace {

using google::protobuf::DescriptorPool;
using wire_testing::Encode;

// Both ends are included, so `Range(25, 28)` gives 25, 26, 27 and 28; a `from` above `to` gives an
// empty list.
std::vector<int> Range(int from, int to) {
  std::vector<int> out;
  for (int n = from; n <= to; ++n) out.push_back(n);
  return out;
}

TEST(PrincipalSchemaTest, RegisteredWithEveryTypeUnderItsFullName) {
  // Registration comes before the lookups, which find the file and its types by name in the
  // generated pool.
  InitPrincipalSchema();
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("security/credentials/proto/principal.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->message_type_count(), 31);
  int records = 0;
  int enums = file->enum_type_count();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* m = file->message_type(i);
    // Nesting is counted one level deep: 31 top-level messages plus the nested
    // `PrincipalDisjunction` make the 32 expected below.
    records += 1 + m->nested_type_count();
    enums += m->enum_type_count();
    EXPECT_EQ(DescriptorPool::generated_pool()->FindMessageTypeByName(m->full_name()), m);
  }
  EXPECT_EQ(records, 32);
  EXPECT_EQ(enums, 3);
  // Indexes follow declaration order, so a message inserted ahead of these moves them and fails
  // the test even if no encoding changes.
  EXPECT_EQ(file->message_type(0)->name(), "AlduneUserProto");
  EXPECT_EQ(file->message_type(26)->name(), "CloudPrincipalProto");
  EXPECT_EQ(file->message_type(27)->name(), "PrincipalProto");
  for (const char* name : {"security.credentials.PrincipalProto.PrincipalScope",
                           "security.credentials.UserProto.UserPrincipalScope",
                           "security.credentials.SimpleSecretLabelProto.SecretType"}) {
    EXPECT_NE(DescriptorPool::generated_pool()->FindEnumTypeByName(name), nullptr) << name;
  }
  EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName(
                "security.credentials.PrincipalExpressionProto.PrincipalDisjunction"),
            nullptr);
}

TEST(PrincipalSchemaTest, DeclarationOrderReservedNumbersAndDeprecations) {
  // The expected list is 1 to 23, then 25 to 28; number 24 is left out because it is reserved.
  std::vector<int> principal = {1};
  for (int n : Range(2, 23)) principal.push_back(n);
  for (int n : Range(25, 28)) principal.push_back(n);
  EXPECT_EQ(wire_testing::DeclaredNumbers(PrincipalProto::descriptor()), principal);
  EXPECT_EQ(wire_testing::ReservedNumbers(PrincipalProto::descriptor()), std::vector<int>{24});
  EXPECT_EQ(PrincipalProto::descriptor()->oneof_decl_count(), 0);

  // The scope values leave the same gap at 24 but start at 0, a number no field may have.
  std::vector<int> scopes = Range(0, 23);
  for (int n : Range(25, 28)) scopes.push_back(n);
  const auto* scope = PrincipalProto::PrincipalScope_descriptor();
  EXPECT_EQ(wire_testing::DeclaredNumbers(scope), scopes);
  EXPECT_EQ(scope->FindValueByNumber(24), nullptr);
  EXPECT_TRUE(scope->FindValueByNumber(23)->options().deprecated());
  EXPECT_EQ(core::schema::EnumValueName(scope, 23), "UNUSED_QUILLOP_SESSION");
  // A number without a declared value comes back as its decimal text, here "24".
  EXPECT_EQ(core::schema::EnumValueName(scope, 24), "24");

  // The order compared is that of declaration, not of number, which is why 4 stands before 3.
  EXPECT_EQ(wire_testing::DeclaredNumbers(ResourceRoleProto::descriptor()), (std::vector<int>{1, 2, 4, 3}));
  EXPECT_EQ(wire_testing::DeclaredNumbers(OsprielUserProto::descriptor()), std::vector<int>{8});
  EXPECT_EQ(QuillopSessionProto::descriptor()->field(0)->number(), 2);
  const auto* rbac = RbacRoleProto::descriptor();
  // The test goes by position: the first three declared fields are deprecated and the later ones
  // are not.
  for (int i = 0; i < rbac->field_count(); ++i) EXPECT_EQ(rbac->field(i)->options().deprecated(), i < 3) << i;

  const auto* user = UserProto::descriptor();
  // Six fields are declared but the oneof below holds five, since `scope` stays outside it and is
  // set beside the chosen kind.
  EXPECT_EQ(wire_testing::DeclaredNumbers(user), (std::vector<int>{1, 2, 4, 6, 13, 25}));
  ASSERT_EQ(user->oneof_decl_count(), 1);
  EXPECT_EQ(user->oneof_decl(0)->name(), "detail");
  EXPECT_EQ(user->oneof_decl(0)->field_count(), 5);
  // Every user kind has the scope value and field number of the same kind of principal.
  const auto* user_scope = UserProto::UserPrincipalScope_descriptor();
  for (int i = 0; i < user_scope->value_count(); ++i) {
    const auto* v = user_scope->value(i);
    EXPECT_EQ(scope->FindValueByName(v->name())->number(), v->number()) << v->name();
  }
  for (int i = 0; i < user->oneof_decl(0)->field_count(); ++i) {
    const auto* f = user->oneof_decl(0)->field(i);
    const auto* p = PrincipalProto::descriptor()->FindFieldByName(f->name());
    ASSERT_NE(p, nullptr) << f->name();
    // An equal number and the same message type are what let the bytes of a user parse as a
    // principal with the kind intact.
    EXPECT_EQ(p->number(), f->number());
    EXPECT_EQ(p->message_type(), f->message_type());
  }
  // No field of the file declares a default.
  const auto* file = PrincipalProto::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    for (int j = 0; j < file->message_type(i)->field_count(); ++j) {
      EXPECT_FALSE(file->message_type(i)->field(j)->has_default_value()) << file->message_type(i)->field(j)->full_name();
    }
  }
}

TEST(PrincipalSchemaTest, Encodings) {
  PrincipalProto wendril;
  wendril.set_scope(PrincipalProto::WENDRIL_USER);
  wendril.mutable_wendril_user()->set_user_name("ab");
  PrincipalProto cloud;
  cloud.set_scope(PrincipalProto::CLOUD_PRINCIPAL);
  cloud.mutable_cloud_principal()->set_id("x");
  UserProto aldune;
  aldune.set_scope(UserProto::ALDUNE_USER);
  aldune.mutable_aldune_user()->set_user_id(42);
  OsprielUserProto ospriel;
  ospriel.set_ospriel_user_id(7);
  QuillopSessionProto quillop;
  quillop.set_quillop_session_id(1);
  PrincipalProto everyone;
  everyone.set_scope(PrincipalProto::ALL_AUTHENTICATED_USERS);
  // Calling the mutable accessor is enough to mark the empty record present, so it is written as
  // tag 62 with length 00.
  everyone.mutable_all_authenticated_users();
  // A tag is the field number times 8 plus the wire type. Field 28 holding a record gives 28 * 8 +
  // 2 = 226, which is over 127 and so takes two varint bytes, E2 01. Field 8 as a varint gives 64,
  // or 40 in hexadecimal, and field 2 as fixed 8 bytes gives 17, or 11, followed by the value with
  // its lowest byte first.
  wire_testing::ExpectEncodings({
      {"wendril user", wendril, "08 05 32 04 0A 02 61 62"},
      {"cloud principal, two-byte tag", cloud, "08 1C E2 01 03 0A 01 78"},
      {"user", aldune, "08 01 12 02 08 2A"},
      {"ospriel user at field 8", ospriel, "40 07"},
      {"quillop session, fixed 8 bytes", quillop, "11 01 00 00 00 00 00 00 00"},
      {"empty kind record", everyone, "08 0B 62 00"},
  });

  PrincipalProto as_principal;
  // The bytes 08 01 12 02 08 2A are read under the other type: scope 1, then field 2 holding a
  // record whose field 1 is 2A, or 42.
  ASSERT_TRUE(as_principal.ParseFromString(aldune.SerializeAsString()));
  EXPECT_EQ(as_principal.scope(), PrincipalProto::ALDUNE_USER);
  EXPECT_EQ(as_principal.aldune_user().user_id(), 42);

  PrincipalProto back;
  ASSERT_TRUE(back.ParseFromString(everyone.SerializeAsString()));
  // Presence survives the trip although the record has no content, because its tag and zero length
  // are on the wire.
  EXPECT_TRUE(back.has_all_authenticated_users());
}

TEST(PrincipalSchemaTest, UserHoldsOneKindAndPrincipalFollowsNoScope) {
  UserProto user;
  user.mutable_aldune_user()->set_user_id(1);
  // Choosing a second kind in the oneof clears the first, including the `user_id` already set in
  // it.
  user.mutable_wendril_user()->set_user_name("w");
  EXPECT_FALSE(user.has_aldune_user());
  EXPECT_TRUE(user.has_wendril_user());
  EXPECT_EQ(user.detail_case(), UserProto::kWendrilUser);

  PrincipalProto mismatched;
  mismatched.set_scope(PrincipalProto::LDAP_USER);
  mismatched.mutable_host()->set_host_name("h");
  // Initialization looks only at required fields, so a scope naming one kind while another is
  // filled still counts as complete.
  EXPECT_TRUE(mismatched.IsInitialized());
  PrincipalProto back;
  ASSERT_TRUE(back.ParseFromString(mismatched.SerializeAsString()));
  EXPECT_FALSE(back.has_ldap_user());
  // Reading an unset record yields its default instance, so the name is empty; callers tell absent
  // from empty with `has_ldap_user()`.
  EXPECT_EQ(back.ldap_user().user_name(), "");
}

TEST(PrincipalSchemaTest, UnknownFieldIsKeptAndWrittenBack) {
  // Field 24 (reserved) holding an empty record, and field 40 as a varint.
  for (const char* bytes : {"C2 01 00", "08 05 C0 02 07"}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(wire_testing::RoundTrip<PrincipalProto>(bytes), bytes);
  }
  PrincipalProto p;
  ASSERT_TRUE(p.ParseFromString(wire_testing::Bytes("C2 01 00")));
  EXPECT_EQ(p.GetReflection()->GetUnknownFields(p).field(0).number(), 24);
}

TEST(PrincipalSchemaTest, RequiredFieldsUnsetMakeTheRecordIncomplete) {
  AlduneUserProto aldune;
  PrincipalProto owner;
  owner.set_scope(PrincipalProto::WENDRIL_USER);
  // Only the optional part of the nested record is filled, so the principal is incomplete through
  // its child, and the error gives the path from the outer record, `wendril_user.user_name`.
  owner.mutable_wendril_user()->set_aldune_id(3);
  SimpleSecretHolderProto holder;
  // Each row refers to its record rather than copying it, so the records are declared first and
  // outlive the table.
  const struct {
    const char* name;
    const google::protobuf::Message& record;
    const char* missing;
  } kCases[] = {
      {"aldune user", aldune, "user_id"},
      {"principal whose wendril user lacks its name", owner, "wendril_user.user_name"},
      {"secret holder", holder, "label"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.record.IsInitialized());
    EXPECT_EQ(c.record.InitializationErrorString(), c.missing);
    // The partial calls skip the check for required fields, which the ordinary ones make. The two
    // untouched records encode to no bytes at all, and parsing those succeeds while the result
    // stays incomplete.
    const std::string bytes = c.record.SerializePartialAsString();
    // `New()` gives an empty record of the same concrete type, owned by the caller, so one loop
    // serves all three types.
    std::unique_ptr<google::protobuf::Message> back(c.record.New());
    EXPECT_TRUE(back->ParsePartialFromString(bytes));
    EXPECT_FALSE(back->IsInitialized());
  }
}

}  // namespace
}  // namespace security::credentials
