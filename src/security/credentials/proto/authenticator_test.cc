// The authenticator schema: the authenticator's members and kinds, the
// user-kind mask, encodings, required fields, and the loggable
// service-control and perimeter records.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "core/schema/schema_names.h"
#include "security/credentials/proto/authenticator.pb.h"
#include "security/credentials/proto/authenticator_schema.h"
#include "security/credentials/proto/wire_testing.h"

namespace security::credentials {
namespace {

namespace wt = wire_testing;
using google::protobuf::DescriptorPool;

// Pins the authenticator schema from two sides: through descriptors (names, numbers, declaration
// order, oneof membership) and through exact wire bytes. The first test registers the schema and
// looks up its messages and enums by full name. Later tests tie each kind number to its oneof
// member, decode the user-kind mask bit by bit, and show how defaults, required fields, reserved
// numbers and unknown fields behave when messages are parsed and written.
TEST(AuthenticatorSchemaTest, RecordsOfTheCredentialKindsAndServiceControlTokens) {
  InitAuthenticatorSchema();
  const auto* pool = DescriptorPool::generated_pool();
  ASSERT_NE(pool->FindFileByName("security/credentials/proto/authenticator.proto"), nullptr);
  for (const char* name : {
           "AuthenticatorProto", "AlduneAuxCookiesProto", "AlduneCompanionCookieProto", "AlduneServiceCookieProto",
           "AlduneSigninCookieProto", "AlduneOriginCookieProto", "DelegonRequestProto", "OsprielAuthTokenProto",
           "InternalSsoTicketProto", "TestingAuthenticatorProto", "TestingAuthenticatorProto.ReplayPlaceholder",
           "NarvRoleProto", "SimpleSecretProto", "CapTokenProto", "CrossUniverseDataAccessTokenPlaceholderProto",
           "DataAccessTokenProto", "LoggableServiceControlTokenProto",
           "LoggableServiceControlTokenProto.LoggableTvrToken", "LoggableManagedReauthTokenProto",
           "LoggableManagedReauthTokenProto.CredentialRecord", "LoggableHalvexObligationProto",
           "LoggablePerimeterCrossingInfoProto", "LoggablePerimeterCrossingInfoProto.PolicyName",
           "LoggablePerimeterCrossingInfoProto.EgressInfo",
           "LoggablePerimeterCrossingInfoProto.EgressInfo.ExternalResourceInfo",
           "LoggablePerimeterCrossingInfoProto.IngressInfo", "LoggablePerimeterCrossingInfoProto.ServiceAgentAttributes"}) {
    // A non-fatal check with the name streamed in, so one run reports every missing message
    // instead of stopping at the first.
    EXPECT_NE(pool->FindMessageTypeByName(std::string("security.credentials.") + name), nullptr) << name;
  }
  // These enums are declared inside messages, so the enclosing message is part of the name that
  // the pool looks up.
  for (const char* name : {
           "AuthenticatorProto.AuthenticatorType", "AuthenticatorProto.TypeMask", "AlduneAuxCookiesProto.CookieOrigin",
           "AlduneServiceCookieProto.ServiceCookieSource",
           "LoggableServiceControlTokenProto.LoggableServiceControlTokenAccountType",
           "LoggableServiceControlTokenProto.LoggableServiceControlTokenIssuer", "LoggableServiceControlTokenProto.TlsVersion",
           "LoggableManagedReauthTokenProto.PolicyTokenMapMigrationStatus",
           "LoggableHalvexObligationProto.HalvexObligationPurpose",
           "LoggablePerimeterCrossingInfoProto.PerimeterConfigType"}) {
    EXPECT_NE(pool->FindEnumTypeByName(std::string("security.credentials.") + name), nullptr) << name;
  }
}

TEST(AuthenticatorSchemaTest, EachKindHasItsMemberOutsideTheType) {
  const auto* d = AuthenticatorProto::descriptor();
  EXPECT_EQ(d->field(0)->name(), "type");
  EXPECT_EQ(d->field(0)->containing_oneof(), nullptr);
  // Declaration order: 13 sits between 8 and 9. The list has 19 numbers, which is `type` plus the
  // 18 oneof members counted below.
  EXPECT_EQ(wt::DeclaredNumbers(d), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 13, 9, 10, 11, 12, 14, 15, 16, 17, 18, 19}));
  ASSERT_EQ(d->oneof_decl_count(), 1);
  EXPECT_EQ(d->oneof_decl(0)->name(), "authenticator");
  EXPECT_EQ(d->oneof_decl(0)->field_count(), 18);
  // Kind, then its member's field number and name.
  const struct {
    int kind;
    int field;
    const char* member;
  } kKinds[] = {
      {1, 2, "aldune_service_cookie"}, {2, 3, "aldune_signin_cookie"}, {3, 4, "delegon_request"},
      {4, 5, "ospriel_auth_token"}, {5, 6, "internal_sso_ticket"}, {6, 7, "data_access_token"},
      {7, 8, "testing_authenticator"}, {8, 13, "narv_role"}, {9, 9, "simple_secret"},
      {10, 10, "aldune_mint_wrapper"}, {11, 11, "cap_token"}, {12, 12, "aldune_origin_cookie"},
      {13, 14, "aldune_external_authenticator"}, {14, 15, "service_control_token"}, {15, 16, "tovrin"},
      {16, 17, "cross_universe_data_access_token_placeholder"}, {17, 18, "quenby_authorization_token"},
      {18, 19, "quenby_access_delegation_token"},
  };
  const auto* kinds = AuthenticatorProto::AuthenticatorType_descriptor();
  // The 18 kinds of the table, UNRECOGNIZED, and one more value that has no member in the oneof.
  EXPECT_EQ(kinds->value_count(), 20);
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.member);
    const auto* f = d->FindFieldByNumber(k.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), k.member);
    EXPECT_EQ(f->containing_oneof(), d->oneof_decl(0));
    ASSERT_NE(kinds->FindValueByNumber(k.kind), nullptr);
  }
  // One below the largest int32, far outside the run of real kinds, so code that uses a kind as a
  // bit index must exclude it first.
  EXPECT_EQ(AuthenticatorProto::UNRECOGNIZED, 2147483646);
  EXPECT_EQ(wt::DeclaredNumbers(AlduneSigninCookieProto::descriptor()), (std::vector<int>{1, 2, 3, 6, 4, 5}));
}

TEST(AuthenticatorSchemaTest, UserTypeMaskNamesTheUserKinds) {
  // Bit k of the mask stands for kind k. 112126 has bits 1 to 8, 10, 12, 13, 15 and 16 set, which
  // is the list expected at the end of this test.
  EXPECT_EQ(AuthenticatorProto::USER_TYPE_MASK, 112126);
  std::vector<int> user_kinds;
  std::vector<int64_t> kinds;
  for (int k = 0; k <= 18; ++k) kinds.push_back(k);
  kinds.push_back(AuthenticatorProto::UNRECOGNIZED);
  for (int64_t k : kinds) {
    // The range test comes first because shifting by UNRECOGNIZED would be undefined. `>>` binds
    // tighter than `&`, so this reads (mask >> k) & 1. For k = 10, 112126 >> 10 is 109, which is
    // odd, so 10 is kept; for k = 9 it is 218, which is even, so 9 is dropped.
    if (k >= 0 && k <= 31 && (AuthenticatorProto::USER_TYPE_MASK >> k & 1) != 0) user_kinds.push_back(static_cast<int>(k));
  }
  EXPECT_EQ(user_kinds, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 13, 15, 16}));
}

TEST(AuthenticatorSchemaTest, EncodingsAndDefaults) {
  AuthenticatorProto service;
  // The type deliberately disagrees with the member set on the next line. Neither writing nor
  // parsing reconciles the two, so a reader of this message must compare them itself.
  service.set_type(AuthenticatorProto::ALDUNE_SIGNIN_COOKIE);
  service.mutable_aldune_service_cookie()->set_service_cookie("c");
  // 08 02 is type = 2. 12 03 is field 2 with three bytes, and inside it 12 01 63 is the cookie
  // string "c".
  EXPECT_EQ(wt::Encode(service), "08 02 12 03 12 01 63");
  AuthenticatorProto back;
  ASSERT_TRUE(back.ParseFromString(wt::Bytes("08 02 12 03 12 01 63")));
  EXPECT_EQ(back.type(), AuthenticatorProto::ALDUNE_SIGNIN_COOKIE);
  EXPECT_TRUE(back.has_aldune_service_cookie());
  EXPECT_FALSE(back.has_aldune_signin_cookie());

  AuthenticatorProto unrecognized;
  unrecognized.set_type(AuthenticatorProto::UNRECOGNIZED);
  // 2147483646 takes five varint bytes: FE carries the low seven bits, 0x7E, and the final 07 the
  // top three.
  EXPECT_EQ(wt::Encode(unrecognized), "08 FE FF FF FF 07");
  EXPECT_EQ(core::schema::EnumValueName(AuthenticatorProto::UNRECOGNIZED), "UNRECOGNIZED");
  // Parsing clears the message first, so nothing from the earlier parse into `back` remains.
  ASSERT_TRUE(back.ParseFromString(wt::Bytes("08 FE FF FF FF 07")));
  EXPECT_EQ(back.type(), AuthenticatorProto::UNRECOGNIZED);

  AlduneServiceCookieProto cookie;
  // An unset field reports absent while its getter still returns the declared default, so presence
  // and value have to be asked for separately.
  EXPECT_FALSE(cookie.has_cookie_source());
  EXPECT_EQ(cookie.cookie_source(), AlduneServiceCookieProto::UNSPECIFIED_SOURCE);
  EXPECT_TRUE(AlduneServiceCookieProto::descriptor()->FindFieldByName("cookie_source")->has_default_value());
  AlduneSigninCookieProto signin;
  EXPECT_FALSE(signin.has_aux_cookies());
  // Comparing addresses shows that reading an unset submessage yields the shared default instance
  // and creates nothing in the parent.
  EXPECT_EQ(&signin.aux_cookies(), &AlduneAuxCookiesProto::default_instance());

  // The JSON name drops the underscore and capitalizes the next character. A digit has no capital,
  // so `_1p` becomes `1p`.
  EXPECT_EQ(AlduneCompanionCookieProto::descriptor()->FindFieldByName("companion_1p")->json_name(), "companion1p");
  EXPECT_EQ(AlduneSigninCookieProto::descriptor()->FindFieldByName("signin_cookie_3p")->json_name(), "signinCookie3p");
}

TEST(AuthenticatorSchemaTest, DelegonRequestNeedsItsHeaderAndKeepsField5) {
  DelegonRequestProto request;
  request.set_http_method("GET");
  request.set_http_request_url("u");
  EXPECT_FALSE(request.IsInitialized());
  EXPECT_EQ(request.InitializationErrorString(), "http_authorization_header");
  // The partial form is needed because the required header is missing; the ordinary call expects
  // an initialized message.
  const std::string bytes = request.SerializePartialAsString();
  DelegonRequestProto complete;
  // The same bytes fail here and pass below: the full parse checks required fields after decoding,
  // the partial parse does not.
  EXPECT_FALSE(complete.ParseFromString(bytes));
  DelegonRequestProto partial;
  EXPECT_TRUE(partial.ParsePartialFromString(bytes));

  EXPECT_EQ(wt::ReservedNumbers(DelegonRequestProto::descriptor()), std::vector<int>{5});
  // 2A is field 5 with a length, followed by "x". Reserving a number only stops the schema from
  // declaring it; incoming data under it is kept as an unknown field and written back.
  EXPECT_EQ(wt::RoundTrip<DelegonRequestProto>("2A 01 78"), "2A 01 78");
}

TEST(AuthenticatorSchemaTest, PerimeterCrossingAndServiceControlToken) {
  LoggablePerimeterCrossingInfoProto crossing;
  crossing.mutable_ingress()->mutable_target_resource()->set_id("t");
  // Selecting egress, even empty, discards the ingress filled in on the line before, because the
  // two share a oneof.
  crossing.mutable_egress();
  EXPECT_FALSE(crossing.has_ingress());
  EXPECT_TRUE(crossing.has_egress());

  auto* egress = crossing.mutable_egress();
  egress->mutable_target_vcp_resource()->set_id("vcp");
  egress->mutable_target_external_resource()->set_uri("https://example.com/x");
  // Repeated fields cannot belong to a oneof, so adding a name leaves the external resource
  // selected above in place.
  egress->add_target_vcp_resource_names()->set_id("n");
  EXPECT_FALSE(egress->has_target_vcp_resource());
  EXPECT_EQ(egress->target_vcp_resource_names_size(), 1);

  LoggableServiceControlTokenProto token;
  EXPECT_EQ(token.tvr_token().tls_version(), LoggableServiceControlTokenProto::TLS_VERSION_NULL);
  EXPECT_EQ(wt::DeclaredNumbers(LoggableServiceControlTokenProto::descriptor()),
            (std::vector<int>{1, 4, 8, 15, 17, 22, 25, 26, 27, 28, 29, 30, 31}));
  // 12 is field 2 with a length. Number 2 is absent from the declared list above, so the value
  // travels as an unknown field.
  EXPECT_EQ(wt::RoundTrip<LoggableServiceControlTokenProto>("12 01 78"), "12 01 78");
  ASSERT_TRUE(token.ParseFromString(wt::Bytes("12 01 78")));
  EXPECT_EQ(token.GetReflection()->GetUnknownFields(token).field(0).number(), 2);

  const auto* perimeter = LoggablePerimeterCrossingInfoProto::descriptor();
  std::vector<std::string> nested;
  // Lists direct children only, in declaration order; ExternalResourceInfo belongs to EgressInfo
  // and so does not appear.
  for (int i = 0; i < perimeter->nested_type_count(); ++i) nested.push_back(perimeter->nested_type(i)->name());
  EXPECT_EQ(nested, (std::vector<std::string>{"PolicyName", "EgressInfo", "IngressInfo", "ServiceAgentAttributes"}));
}

}  // namespace
}  // namespace security::credentials
