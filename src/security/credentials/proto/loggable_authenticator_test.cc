// The loggable authenticator records, and the whole authenticator file: its
// counts, imports and members.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "identity/tovrin/proto/universe.pb.h"
#include "security/credentials/proto/authenticator.pb.h"
#include "security/credentials/proto/authenticator_schema.h"
#include "security/credentials/proto/wire_testing.h"

namespace security::credentials {
namespace {

namespace wt = wire_testing;
using google::protobuf::Descriptor;

// Walks the authenticator file's descriptors to pin its shape, then checks defaults, required
// fields and encodings on live messages. Count adds the enums of m and, by recursion, the messages
// nested at any depth with their enums. It leaves m itself out of nested and only adds to the two
// totals, so the caller sets their starting values and can sum over several messages. The
// whole-file test does so after registration, since the file lookup needs the file in the
// generated pool; the later tests start from the generated classes' own descriptors.
void Count(const Descriptor* m, int& nested, int& enums) {
  enums += m->enum_type_count();
  for (int i = 0; i < m->nested_type_count(); ++i) {
    ++nested;
    Count(m->nested_type(i), nested, enums);
  }
}

TEST(LoggableAuthenticatorTest, WholeFileCountsAndImports) {
  InitAuthenticatorSchema();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("security/credentials/proto/authenticator.proto");
  ASSERT_NE(file, nullptr);
  int nested = 0;
  // Starts from the enums at file scope, because Count sees only those declared inside messages.
  int enums = file->enum_type_count();
  for (int i = 0; i < file->message_type_count(); ++i) {
    Count(file->message_type(i), nested, enums);
    // The lookup by full name must give back the very same descriptor, not merely one with an
    // equal name.
    EXPECT_EQ(pool->FindMessageTypeByName(file->message_type(i)->full_name()), file->message_type(i));
  }
  // Only top-level messages count here; the 11 nested ones are separate, which makes 50 messages
  // in all.
  EXPECT_EQ(file->message_type_count(), 39);
  EXPECT_EQ(nested, 11);
  EXPECT_EQ(enums, 12);
  int extensions = file->extension_count();
  // Extensions declared inside a message are not part of the file's own count, so those of the
  // top-level messages are added. The single one found is the message set extension looked up
  // next.
  for (int i = 0; i < file->message_type_count(); ++i) extensions += file->message_type(i)->extension_count();
  EXPECT_EQ(extensions, 1);
  const auto* ext = pool->FindExtensionByName("security.credentials.DataAccessTokenLoggingParams.message_set_extension");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), 16225877);
  EXPECT_EQ(ext->containing_type()->full_name(), "proto2.bridge.MessageSet");
  for (const char* name : {"LoggableAlduneMintProto.LoggableAlduneMintUserCredential",
                           "LoggableAlduneMintProto.LoggableDatInfo", "LoggableTovrinProto.LoggableTovrinUniverse",
                           "LoggableQuenbyAuthorizationToken", "LdapGroupMembershipProto"}) {
    EXPECT_NE(pool->FindMessageTypeByName(std::string("security.credentials.") + name), nullptr) << name;
  }
  EXPECT_NE(pool->FindEnumTypeByName("security.credentials.LoggableCredentialOrigin.LoggableAuthorityType"), nullptr);

  std::vector<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  // Vector equality is ordered, so this pins the order of the imports as well as their names.
  EXPECT_EQ(imports, (std::vector<std::string>{
                         "velmor/api/inclusion.proto",
                         "google/protobuf/any.proto",
                         "identity/tovrin/proto/universe.proto",
                         "net/proto2/bridge/proto/message_set.proto",
                         "security/credentials/proto/data_access_token_scope.proto",
                         "security/credentials/proto/justification.proto",
                         "security/credentials/proto/principal.proto",
                         "security/data_access/proto/standard_dat_scope.proto",
                         "security/fennet/proto/core/fennet_core.proto",
                     }));
}

TEST(LoggableAuthenticatorTest, EachKindHasItsLoggableMember) {
  const auto* d = LoggableAuthenticatorProto::descriptor();
  // Declaration order again differs from numeric order, with 10 before 8 and 13 before 9. Of these
  // 17 fields, the first stands outside the oneof and the other 16 are its members.
  EXPECT_EQ(wt::DeclaredNumbers(d), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 10, 8, 13, 9, 11, 14, 15, 16, 17, 18}));
  EXPECT_EQ(d->field(0)->containing_oneof(), nullptr);
  EXPECT_EQ(d->FindFieldByNumber(12), nullptr);
  ASSERT_EQ(d->oneof_decl_count(), 1);
  EXPECT_EQ(d->oneof_decl(0)->name(), "authenticator");
  EXPECT_EQ(d->oneof_decl(0)->field_count(), 16);
  // Kind, its member's number, name and record.
  const struct {
    // The member's number is mostly the kind plus one, as in kind 1 and field 2, but not for kinds
    // 8, 9, 10 and 12, which use fields 13, 9, 10 and 11. The number cannot be computed from the
    // kind, so the pairs are listed.
    int kind;
    int field;
    const char* member;
    const Descriptor* record;
  } kKinds[] = {
      {1, 2, "loggable_aldune_service_cookie", LoggableAlduneServiceCookieProto::descriptor()},
      {2, 3, "loggable_aldune_signin_cookie", LoggableAlduneSigninCookieProto::descriptor()},
      {3, 4, "loggable_delegon_request", LoggableDelegonRequestProto::descriptor()},
      {4, 5, "loggable_ospriel_auth_token", LoggableOsprielAuthTokenProto::descriptor()},
      {5, 6, "loggable_internal_sso_ticket", LoggableInternalSsoTicketProto::descriptor()},
      {6, 7, "loggable_data_access_token", LoggableDataAccessTokenProto::descriptor()},
      {7, 8, "loggable_testing_authenticator", TestingAuthenticatorProto::descriptor()},
      {8, 13, "narv_role", NarvRoleProto::descriptor()},
      {9, 9, "loggable_simple_secret", LoggableSimpleSecretProto::descriptor()},
      {10, 10, "loggable_aldune_mint", LoggableAlduneMintProto::descriptor()},
      {12, 11, "loggable_aldune_origin_cookie", LoggableAlduneOriginCookieProto::descriptor()},
      {13, 14, "loggable_aldune_external_authenticator", LoggableAlduneExternalAuthenticatorProto::descriptor()},
      {14, 15, "loggable_service_control_token", LoggableServiceControlTokenProto::descriptor()},
      {15, 16, "loggable_tovrin", LoggableTovrinProto::descriptor()},
      {16, 17, "cross_universe_data_access_token_placeholder",
       CrossUniverseDataAccessTokenPlaceholderProto::descriptor()},
      {17, 18, "loggable_quenby_authorization_token", LoggableQuenbyAuthorizationToken::descriptor()},
  };
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.member);
    const auto* f = d->FindFieldByNumber(k.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), k.member);
    // Descriptor addresses are compared, so the member must use exactly this record type and not a
    // lookalike.
    EXPECT_EQ(f->message_type(), k.record);
    EXPECT_EQ(f->containing_oneof(), d->oneof_decl(0));
    // The descriptors hold no link from a kind to its member; this confirms that the kind's number
    // exists, and the pairing itself is stated by the table.
    EXPECT_NE(AuthenticatorProto::AuthenticatorType_descriptor()->FindValueByNumber(k.kind), nullptr);
  }
  // Kinds 11 (CAP_TOKEN) and 18 have no member: 16 members for 18 kinds.
  EXPECT_EQ(std::size(kKinds), 16u);
}

TEST(LoggableAuthenticatorTest, DefaultsAndRequiredFields) {
  EXPECT_EQ(LoggableAlduneServiceCookieProto().cookie_source(), AlduneServiceCookieProto::UNSPECIFIED_SOURCE);
  // Tells a default written in the schema from the implicit one that an enum field has anyway.
  EXPECT_TRUE(LoggableAlduneServiceCookieProto::descriptor()->FindFieldByName("cookie_source")->has_default_value());
  EXPECT_EQ(LoggableAlduneMintProto::LoggableDatInfo().usage(), DataAccessTokenLoggingParams::UNSPECIFIED);
  // UNSPECIFIED is numbered 1 here, so an unset usage does not read as 0.
  EXPECT_EQ(static_cast<int>(LoggableAlduneMintProto::LoggableDatInfo().usage()), 1);

  LoggableDelegonRequestProto delegon;
  EXPECT_FALSE(delegon.IsInitialized());
  LoggableAuthenticatorProto holder;
  // The mutable call makes the oneof member present, and a present record must have its required
  // fields. The holder therefore fails through its member, and the error path starts at the
  // member's name.
  holder.mutable_loggable_delegon_request();
  EXPECT_FALSE(holder.IsInitialized());
  EXPECT_EQ(holder.InitializationErrorString(), "loggable_delegon_request.http_method");

  // membership_info is deprecated: added through the reflection view.
  LoggableInternalSsoTicketProto ticket;
  ticket.GetReflection()->AddMessage(&ticket, ticket.GetDescriptor()->FindFieldByName("membership_info"));
  EXPECT_FALSE(ticket.IsInitialized());
  // Only one element was added, so the path names index 0 and the one required field it lacks.
  EXPECT_EQ(ticket.InitializationErrorString(), "membership_info[0].ldap_group");
}

TEST(LoggableAuthenticatorTest, EncodingsAndDeclarationOrders) {
  LoggableSimpleSecretProto secret;
  secret.mutable_label()->set_type(SimpleSecretLabelProto::INVALID);
  // INVALID is 0, yet it is written because the field was set explicitly: 0A 02 is the label with
  // 2 bytes, and 08 00 is its type.
  EXPECT_EQ(wt::Encode(secret), "0A 02 08 00");
  LoggableSimpleSecretProto secret_back;
  ASSERT_TRUE(secret_back.ParseFromString(wt::Bytes("0A 02 08 00")));
  // Presence has to survive parsing too, as a value of 0 alone would not show that the type was
  // sent.
  EXPECT_TRUE(secret_back.label().has_type());

  LoggableTovrinProto::LoggableTovrinUniverse universe;
  universe.set_platform(static_cast<tovrin::TovrinPlatform>(2));
  universe.set_data_realm(tovrin::TovrinUniverse::PROD);
  // 08 02 is platform in field 1, and 10 01 is data_realm in field 2, with PROD as 1.
  EXPECT_EQ(wt::Encode(universe), "08 02 10 01");

  tovrin::TovrinUniverse payload;
  payload.set_platform(static_cast<tovrin::TovrinPlatform>(5));
  payload.set_data_realm(tovrin::TovrinUniverse::TEST);
  LoggableTovrinProto tovrin_record;
  // PackFrom stores the serialized payload together with a type URL naming its message, which is
  // what lets the reader identify it after the round trip.
  tovrin_record.mutable_loggable_platform_payload()->PackFrom(payload);
  LoggableTovrinProto tovrin_back;
  ASSERT_TRUE(tovrin_back.ParseFromString(tovrin_record.SerializeAsString()));
  EXPECT_TRUE(tovrin_back.loggable_platform_payload().Is<tovrin::TovrinUniverse>());
  tovrin::TovrinUniverse unpacked;
  // UnpackTo returns false when the stored type differs or the bytes do not parse, so a fatal
  // check guards the comparison below.
  ASSERT_TRUE(tovrin_back.loggable_platform_payload().UnpackTo(&unpacked));
  EXPECT_EQ(unpacked.SerializeAsString(), payload.SerializeAsString());

  EXPECT_EQ(wt::ReservedNumbers(LoggableTovrinProto::descriptor()), (std::vector<int>{2, 5}));
  // Together with the reserved 2 and 5, these numbers cover 1 to 6 without overlap, so a new field
  // would need a number above 6.
  EXPECT_EQ(wt::DeclaredNumbers(LoggableTovrinProto::descriptor()), (std::vector<int>{3, 4, 6, 1}));
  EXPECT_EQ(wt::DeclaredNumbers(LoggableInternalSsoTicketProto::descriptor()),
            (std::vector<int>{1, 2, 3, 4, 5, 7, 8, 10, 6, 9}));
  const auto* ticket = LoggableInternalSsoTicketProto::descriptor();
  for (int i = 0; i < ticket->field_count(); ++i) {
    const int n = ticket->field(i)->number();
    // The test works in both directions: 6 and 9, the two declared last, must be deprecated, and
    // no other field may be.
    EXPECT_EQ(ticket->field(i)->options().deprecated(), n == 6 || n == 9) << n;
  }
}

}  // namespace
}  // namespace security::credentials
