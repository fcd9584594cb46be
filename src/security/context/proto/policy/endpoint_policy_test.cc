// The credential conditions and the endpoint policy: registration,
// declarations, usage restrictions, closed enums and one-of behaviour.
// Deprecated fields and values are reached by number or through reflection.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "security/context/proto/policy/creds_condition.pb.h"
#include "security/context/proto/policy/creds_condition_schema.h"
#include "security/context/proto/policy/endpoint_policy.pb.h"
#include "security/context/proto/policy/endpoint_policy_schema.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"
#include "security/context/proto/policy/policy_testing.h"
#include "security/context/proto/policy/usage_restriction.pb.h"

namespace security::context {
namespace {

using google::protobuf::DescriptorPool;
namespace wt = security::wire_testing;

// The framework lists of the usage restrictions an option list carries, in
// order, each with a non-empty note.
std::vector<std::vector<int>> RestrictionFrameworks(const google::protobuf::RepeatedPtrField<UsageRestriction>& list) {
  // Produces one inner list per restriction, so an empty result means "no restriction", while a
  // result holding one empty list means "a restriction that names no framework". Callers rely on
  // that difference. The enum values are converted to plain integers so that expectations can be
  // written as number lists.
  std::vector<std::vector<int>> out;
  for (const auto& r : list) {
    // An expectation is used because an assertion cannot return from a function that yields a
    // value. A failure here is reported along with whatever trace the caller has set, and the
    // collection goes on.
    EXPECT_FALSE(r.note().empty());
    out.emplace_back(r.unsupported_frameworks().begin(), r.unsupported_frameworks().end());
  }
  return out;
}

TEST(CredsConditionSchemaTest, RegisteredWithDeclarationsAndRestriction) {
  InitCredsConditionSchema();
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("security/context/proto/policy/creds_condition.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(policy_testing::Imports(file),
            (std::vector<std::string>{"security/context/proto/policy/dataaccessscope_condition.proto",
                                      "security/context/proto/policy/usage_restriction.proto"}));
  EXPECT_EQ(file->message_type_count(), 4);
  // Counts enums declared directly in the top-level messages. File-level enums are not part of
  // this sum.
  int enums = 0;
  for (int i = 0; i < file->message_type_count(); ++i) enums += file->message_type(i)->enum_type_count();
  EXPECT_EQ(enums, 2);

  const auto* creds = CredsCondition::descriptor();
  EXPECT_EQ(wt::DeclaredNumbers(creds), (std::vector<int>{1, 2, 3, 4}));
  ASSERT_EQ(creds->oneof_decl_count(), 1);
  EXPECT_EQ(creds->oneof_decl(0)->name(), "condition");
  // The message has four fields and the one-of has four members, so nothing in a CredsCondition
  // lies outside the choice.
  EXPECT_EQ(creds->oneof_decl(0)->field_count(), 4);
  for (int i = 0; i < creds->field_count(); ++i) {
    const auto& options = creds->field(i)->options();
    std::vector<std::vector<int>> expected;
    // Field 4 alone carries a restriction. Its frameworks are listed as the schema writes them,
    // with 7 ahead of 5 and 6, because the comparison is order-sensitive.
    if (creds->field(i)->number() == 4) expected = {{0, 1, 2, 3, 4, 7, 5, 6}};
    EXPECT_EQ(RestrictionFrameworks(options.GetRepeatedExtension(field_usage_restrictions)), expected)
        << creds->field(i)->name();
  }

  // Levels are spaced, with 35 placed between 30 and 40. The values from 40 upwards are deprecated
  // but still declared, so they parse as known levels.
  const auto* trust = DeviceTrustLevelCondition::TrustLevel_descriptor();
  EXPECT_EQ(wt::DeclaredNumbers(trust), (std::vector<int>{0, 2, 5, 10, 20, 30, 35, 40, 50}));
  for (int i = 0; i < trust->value_count(); ++i) {
    EXPECT_EQ(trust->value(i)->options().deprecated(), trust->value(i)->number() >= 40) << trust->value(i)->name();
  }
  // Being unpacked, this field spends a tag on each value when written.
  EXPECT_FALSE(OauthCondition::descriptor()->field(0)->is_packed());
}

TEST(CredsConditionSchemaTest, OneMemberClosedLevelsAndDefaultMode) {
  CredsCondition creds;
  // Setting a second member of the one-of discards the first together with its contents, so the
  // trusted-origin flag set here is gone after the next line.
  creds.mutable_device_trust_level()->set_narv_origin_trusted(true);
  creds.mutable_oauth();
  EXPECT_EQ(creds.condition_case(), CredsCondition::kOauth);
  EXPECT_FALSE(creds.has_device_trust_level());
  // The getter of an inactive member returns the shared default instance rather than null. It is
  // always readable, so has_device_trust_level or condition_case must decide whether the condition
  // applies.
  EXPECT_EQ(&creds.device_trust_level(), &DeviceTrustLevelCondition::default_instance());

  DeviceTrustLevelCondition unset;
  // A missing minimum reads as INDETERMINATE, so a caller that must tell it from a configured
  // level has to check has_minimum.
  EXPECT_EQ(unset.minimum(), DeviceTrustLevelCondition::INDETERMINATE);
  // The numbers 3, 1 and 4 fall into the gaps between the declared levels 0, 2 and 5. They are not
  // rounded to a neighbour: the minimum stays unset, and the number is kept aside and written
  // back.
  for (const char* hex : {"08 03", "08 01", "08 04"}) {
    SCOPED_TRACE(hex);
    DeviceTrustLevelCondition odd;
    ASSERT_TRUE(wt::ParsePartial(hex, odd));
    EXPECT_FALSE(odd.has_minimum());
    EXPECT_EQ(odd.GetReflection()->GetUnknownFields(odd).field_count(), 1);
    EXPECT_EQ(wt::Encode(odd), hex);
  }

  OauthCondition oauth;
  // The bytes set a scope but no mode. The mode then reads as ALLOW_ALL although nobody wrote it,
  // so has_mode is needed to tell a chosen mode from the default.
  ASSERT_TRUE(wt::ParsePartial("08 05", oauth));
  EXPECT_EQ(std::vector<int>(oauth.allow_scopes().begin(), oauth.allow_scopes().end()), std::vector<int>{5});
  EXPECT_FALSE(oauth.has_mode());
  EXPECT_EQ(oauth.mode(), OauthCondition::ALLOW_ALL);
}

TEST(EndpointPolicySchemaTest, RegisteredWithImportsAndEveryType) {
  InitEndpointPolicySchema();
  const auto* file = EndpointPolicy::descriptor()->file();
  // The descriptor reached through the generated class and the one found by path must be the same
  // object, which shows that the class and the pool share one registration.
  EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName("security/context/proto/policy/endpoint_policy.proto"), file);
  EXPECT_EQ(policy_testing::Imports(file),
            (std::vector<std::string>{"security/context/proto/policy/role_name.proto",
                                      "security/context/proto/policy/usage_restriction.proto",
                                      "security/context/proto/policy/creds_condition.proto",
                                      "security/context/proto/policy/cross_product_sharing.proto",
                                      "security/context/proto/policy/policy_processing.proto",
                                      "privacy/data_governance/attributes/proto/annotations.proto",
                                      "storage/datapol/annotations/proto/semantic_annotations.proto",
                                      "identity/tovrin/proto/universe.proto", "google/protobuf/duration.proto",
                                      "google/protobuf/empty.proto", "velmor/api/inclusion.proto"}));
  std::vector<std::string> top;
  int messages = 0;
  // Enums can sit at file level, in a top-level message, or in a message nested once, and the
  // loops add up all three places. BaselineControls, declared inside
  // AdminAccessControlConfig.Container, is why the inner loop is needed.
  int enums = file->enum_type_count();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* m = file->message_type(i);
    top.push_back(m->name());
    messages += 1 + m->nested_type_count();
    enums += m->enum_type_count();
    for (int j = 0; j < m->nested_type_count(); ++j) enums += m->nested_type(j)->enum_type_count();
  }
  // The 30 are the 27 top-level names listed below plus the three nested messages looked up at the
  // end of this test.
  EXPECT_EQ(messages, 30);
  EXPECT_EQ(enums, 6);
  EXPECT_EQ(top, (std::vector<std::string>{
                     "EndpointPolicy", "EndpointPolicyCondition", "EndpointPolicyDarklaunchCondition",
                     "CrossProductSharingCondition", "AuthenticationConfig", "FennetControl", "ProxyServiceConfig",
                     "RoleBinding", "Members", "AdminAccessControlConfig", "MultiPartyAuthorizationConfig",
                     "BreakGlassMpaConfig", "DisabledAdminAccessControlConfig", "MpaReviewerConfig",
                     "BindingCondition", "PeerUserCondition", "ExcludePeerUserCondition",
                     "PeerSecurityRealmCondition", "SecurityRealmCondition", "ExcludeInsecureUsersCondition",
                     "ExcludeProdAuthoritySelectorsCondition", "UserAttributionCondition",
                     "ImpersonationTargetCondition", "PeerDelegationTargetCondition",
                     "ApplicationAuthorizationCheckCondition", "FerrowinAuthorizationCheckCondition",
                     "LegacyAuthorizationCheckRequiredCondition"}));
  // Six names against an enum total of six: together the count and these lookups leave no room for
  // an unlisted enum. The three nested message names below complete the message total in the same
  // way.
  for (const char* name : {"security.context.AdminAccessControlConfig.Container.BaselineControls",
                           "security.context.AuthenticationConfig.AllowedAuthenticationMethods",
                           "security.context.FennetControl.Values",
                           "security.context.AdminAccessControlConfig.AdminAccessEnforcement",
                           "security.context.AdminAccessControlConfig.LurrowLoggingFailureBehavior",
                           "security.context.DisabledAdminAccessControlConfig.Audit"}) {
    EXPECT_NE(DescriptorPool::generated_pool()->FindEnumTypeByName(name), nullptr) << name;
  }
  for (const char* name : {"security.context.CrossProductSharingCondition.EnableConsentCheckCondition",
                           "security.context.AdminAccessControlConfig.BreakGlassConfig",
                           "security.context.AdminAccessControlConfig.Container"}) {
    EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName(name), nullptr) << name;
  }
}

TEST(EndpointPolicySchemaTest, DeclarationOrdersReservedNumbersAndTypes) {
  using Numbers = std::vector<int>;
  // Each row gives field numbers in declaration order, then the reserved ones. The two realm
  // conditions have identical rows, and the last test of the file relies on this when it expects
  // the same bytes from both.
  const struct {
    const google::protobuf::Descriptor* type;
    Numbers declared;
    Numbers reserved;
  } kTypes[] = {
      {EndpointPolicy::descriptor(), {11, 12, 13, 14, 1, 2, 3, 16, 18, 4, 8, 17, 5, 19, 9, 15}, {6, 7, 10}},
      {CrossProductSharingCondition::descriptor(), {1, 4, 2}, {3}},
      {AuthenticationConfig::descriptor(), {1, 4, 5, 6}, {}},
      {RoleBinding::descriptor(), {6, 1, 2, 3, 4, 5, 7}, {}},
      {Members::descriptor(), {10, 1, 2, 8, 3, 13, 9, 6, 7, 11}, {4, 5}},
      {AdminAccessControlConfig::descriptor(), {1, 5, 3, 7, 2, 6}, {4}},
      {MpaReviewerConfig::descriptor(), {2, 1}, {}},
      {BindingCondition::descriptor(), {1, 2, 12, 15, 16, 4, 5, 17, 8, 9, 10, 11, 14, 13, 18}, {3, 6, 7}},
      {SecurityRealmCondition::descriptor(), {7, 2, 9, 11, 3, 4, 5, 8, 6, 10, 12}, {1}},
      {PeerSecurityRealmCondition::descriptor(), {7, 2, 9, 11, 3, 4, 5, 8, 6, 10, 12}, {1}},
  };
  for (const auto& t : kTypes) {
    SCOPED_TRACE(t.type->full_name());
    EXPECT_EQ(wt::DeclaredNumbers(t.type), t.declared);
    EXPECT_EQ(wt::ReservedNumbers(t.type), t.reserved);
  }
  // One-of membership is part of the contract because moving a field in or out changes which
  // fields clear each other. In BindingCondition, field 1 is the only one outside the choice, and
  // in AdminAccessControlConfig the one-of has a single member.
  const struct {
    const google::protobuf::Descriptor* type;
    const char* oneof;
    Numbers members;
  } kOneofs[] = {
      {EndpointPolicy::descriptor(), "data_governance_annotations_oneof", {5, 19}},
      {CrossProductSharingCondition::descriptor(), "check_type", {1, 4}},
      {RoleBinding::descriptor(), "admin_config", {4, 5}},
      {AdminAccessControlConfig::descriptor(), "non_unilateral_access_controls", {2}},
      {BindingCondition::descriptor(), "condition_definition", {2, 12, 15, 16, 4, 5, 17, 8, 9, 10, 11, 14, 13, 18}},
      {EndpointPolicyCondition::descriptor(), "condition_definition", {2, 3, 4, 5, 6}},
  };
  for (const auto& o : kOneofs) {
    SCOPED_TRACE(o.type->full_name());
    const auto* oneof = o.type->FindOneofByName(o.oneof);
    // The one-of is asserted because the loop below reads its field count.
    ASSERT_NE(oneof, nullptr);
    Numbers members;
    for (int i = 0; i < oneof->field_count(); ++i) members.push_back(oneof->field(i)->number());
    EXPECT_EQ(members, o.members);
  }
  // Number 1 is reserved and one value remains, so a stored 1 can no longer be read as an
  // enforcement setting.
  EXPECT_EQ(policy_testing::ReservedValues(AdminAccessControlConfig::AdminAccessEnforcement_descriptor()), Numbers{1});
  EXPECT_EQ(AdminAccessControlConfig::AdminAccessEnforcement_descriptor()->value_count(), 1);

  // Deprecated: exactly the four fields, reached through the descriptor.
  int deprecated = 0;
  const auto* file = EndpointPolicy::descriptor()->file();
  // Gathers top-level messages and those nested one level down. The user-name check further down
  // walks the same list, so a message left out here would escape both checks.
  std::vector<const google::protobuf::Descriptor*> all;
  for (int i = 0; i < file->message_type_count(); ++i) {
    all.push_back(file->message_type(i));
    for (int j = 0; j < file->message_type(i)->nested_type_count(); ++j) all.push_back(file->message_type(i)->nested_type(j));
  }
  for (const auto* type : all) {
    // The deprecated flag is a boolean, so each marked field adds exactly one.
    for (int i = 0; i < type->field_count(); ++i) deprecated += type->field(i)->options().deprecated();
  }
  // A total of four plus the four named lookups that follow proves that these are the deprecated
  // fields and that there are no others.
  EXPECT_EQ(deprecated, 4);
  EXPECT_TRUE(AdminAccessControlConfig::descriptor()->FindFieldByName("allow_break_glass")->options().deprecated());
  EXPECT_TRUE(AdminAccessControlConfig::descriptor()->FindFieldByName("enforcement")->options().deprecated());
  EXPECT_TRUE(BindingCondition::descriptor()->FindFieldByNumber(4)->options().deprecated());
  EXPECT_TRUE(EndpointPolicyCondition::descriptor()->FindFieldByNumber(3)->options().deprecated());

  const auto* authn = AuthenticationConfig::descriptor();
  EXPECT_TRUE(authn->FindFieldByNumber(1)->is_packed());
  // A declared default differs from the implicit one only in the descriptor. These checks fail if
  // the default clause is dropped from the schema, even when the value read would stay the same.
  EXPECT_TRUE(authn->FindFieldByNumber(4)->has_default_value());
  // Field 13 is unpacked while field 1 of the authentication configuration is packed. The bytes
  // test shows both forms, and changing either flag would change what is written.
  EXPECT_FALSE(EndpointPolicy::descriptor()->FindFieldByNumber(13)->is_packed());
  EXPECT_TRUE(AdminAccessControlConfig::descriptor()->FindFieldByNumber(1)->has_default_value());
  EXPECT_TRUE(AdminAccessControlConfig::descriptor()->FindFieldByNumber(6)->has_default_value());
  EXPECT_TRUE(DisabledAdminAccessControlConfig::descriptor()->FindFieldByNumber(1)->has_default_value());
  // The types come from other schema files. Comparing descriptor pointers shows that the
  // references were resolved to the same types the generated classes use.
  EXPECT_EQ(RoleBinding::descriptor()->FindFieldByName("role")->enum_type(), RoleName_descriptor());
  EXPECT_EQ(BindingCondition::descriptor()->FindFieldByName("creds")->message_type(), CredsCondition::descriptor());
  EXPECT_EQ(EndpointPolicyCondition::descriptor()->FindFieldByName("creds")->message_type(), CredsCondition::descriptor());

  // These are the edges of the two extension ranges: 1002 is inside and 1003 is not, 1111 is
  // inside and 1110 is not.
  for (int n : {1001, 1002, 1111, 1112}) EXPECT_TRUE(BindingCondition::descriptor()->IsExtensionNumber(n)) << n;
  for (int n : {1003, 1110}) EXPECT_FALSE(BindingCondition::descriptor()->IsExtensionNumber(n)) << n;

  // The user-name annotations: seven fields, and only they.
  int usernames = 0;
  for (const auto* type : all) {
    for (int i = 0; i < type->field_count(); ++i) {
      const auto& options = type->field(i)->options();
      // Fields without a semantic type are skipped, so any field that has one must pass the name
      // check below. A new annotated field with another name fails there, and one with an accepted
      // name changes the total.
      if (!options.HasExtension(datapol::semantic_type)) continue;
      SCOPED_TRACE(type->field(i)->full_name());
      EXPECT_TRUE(type->field(i)->name() == "prod_users" || type->field(i)->name() == "preferred_reviewers");
      EXPECT_EQ(options.GetExtension(datapol::semantic_type), datapol::ST_USERNAME);
      EXPECT_TRUE(options.GetExtension(datapol::qualifier).is_velmor());
      ++usernames;
    }
  }
  EXPECT_EQ(usernames, 7);
}

TEST(EndpointPolicySchemaTest, UsageRestrictionsReadAsWritten) {
  using Lists = std::vector<std::vector<int>>;
  // Two restrictions on one element, the first naming framework 3 and the second naming 1 and 2.
  // This is not the same as one restriction naming all three, since each has its own note.
  const Lists fennet = {{3}, {1, 2}};
  const Lists methods = {{0, 3, 4, 6, 2, 7, 9}};
  const Lists reviewer = {{0, 1, 2, 3, 4}};
  // An empty list in a row states that the field carries no restriction, so the table also guards
  // against one being added unnoticed. The same field name can have different lists in different
  // messages: corp_groups lists 3 under UserAttributionCondition but not under Members.
  const struct {
    const google::protobuf::Descriptor* type;
    const char* field;
    Lists frameworks;
  } kFields[] = {
      {EndpointPolicy::descriptor(), "labels", {{0, 3, 1, 2, 4, 5}}},
      {EndpointPolicy::descriptor(), "http_handlers", {{2, 7, 9, 4, 5}}},
      {EndpointPolicy::descriptor(), "http_paths", {{0, 2, 7, 9, 4, 5}}},
      {EndpointPolicy::descriptor(), "proxy_service_config", {{0, 1, 2, 3, 4, 5, 6}}},
      {EndpointPolicy::descriptor(), "rpc_methods", {}},
      {CrossProductSharingCondition::descriptor(), "enable_vcp_origin_check", {{0, 1, 2, 3, 4, 7, 5, 6}}},
      {AuthenticationConfig::descriptor(), "fennet_control", fennet},
      {AuthenticationConfig::descriptor(), "allowed_authentication_methods", methods},
      {AuthenticationConfig::descriptor(), "additional_tovrin_platforms", {}},
      {RoleBinding::descriptor(), "reviewer_config", reviewer},
      {MpaReviewerConfig::descriptor(), "preferred_reviewers_from_rotations", reviewer},
      {MpaReviewerConfig::descriptor(), "preferred_reviewers", reviewer},
      {Members::descriptor(), "local_prod_groups", {{1, 5}}},
      {Members::descriptor(), "corp_groups", {{0, 2, 4, 5}}},
      {Members::descriptor(), "prod_users", {}},
      {PeerUserCondition::descriptor(), "local_prod_groups", {{1, 5}}},
      {UserAttributionCondition::descriptor(), "local_prod_groups", {{1, 5}}},
      {UserAttributionCondition::descriptor(), "corp_groups", {{0, 2, 3, 4, 5}}},
      {CredsCondition::descriptor(), "data_access_scope", {{0, 1, 2, 3, 4, 7, 5, 6}}},
  };
  for (const auto& c : kFields) {
    // The trace shows the field name without its message. For names used in several rows, such as
    // local_prod_groups, the row has to be found from the lists that are printed.
    SCOPED_TRACE(c.field);
    const auto* field = c.type->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(RestrictionFrameworks(field->options().GetRepeatedExtension(field_usage_restrictions)), c.frameworks);
  }
  const auto* proxy = EndpointPolicy::descriptor()->FindFieldByName("proxy_service_config");
  // The extension is repeated, so an index is passed, and 0 picks the first restriction. The note
  // text is compared in full, so rewording it in the schema needs a change here.
  EXPECT_EQ(proxy->options().GetExtension(field_usage_restrictions, 0).note(), "Not fully implemented yet");

  // Both enums repeat on every value the restriction that sits on the field using them. The
  // expected lists are shared with the field table, so the two places cannot drift apart.
  const struct {
    const google::protobuf::EnumDescriptor* type;
    Lists frameworks;
  } kEnums[] = {
      {FennetControl::Values_descriptor(), fennet},
      {AuthenticationConfig::AllowedAuthenticationMethods_descriptor(), methods},
  };
  for (const auto& e : kEnums) {
    for (int i = 0; i < e.type->value_count(); ++i) {
      SCOPED_TRACE(e.type->value(i)->full_name());
      EXPECT_EQ(RestrictionFrameworks(e.type->value(i)->options().GetRepeatedExtension(enum_usage_restrictions)),
                e.frameworks);
    }
  }
  const auto* baseline = AdminAccessControlConfig::Container::BaselineControls_descriptor();
  // The expected result is one restriction with an empty framework list, which differs from having
  // no restriction, as AUTOMATIC has below.
  EXPECT_EQ(RestrictionFrameworks(baseline->FindValueByName("BREAK_GLASS_ONLY")->options().GetRepeatedExtension(
                enum_usage_restrictions)),
            Lists{{}});
  EXPECT_EQ(baseline->FindValueByName("AUTOMATIC")->options().ExtensionSize(enum_usage_restrictions), 0);
}

TEST(EndpointPolicySchemaTest, EndpointPolicyBytes) {
  EXPECT_EQ(wt::Encode(EndpointPolicy()), "");
  EndpointPolicy annotated;
  // Both setters address the same one-of, so the second removes the annotations submessage. The
  // later getter then returns the shared default instance.
  annotated.mutable_data_governance_annotations();
  annotated.set_includes_data_governance_annotations("x");
  EXPECT_FALSE(annotated.has_data_governance_annotations());
  EXPECT_EQ(&annotated.data_governance_annotations(),
            &privacy::data_governance::attributes::Annotations::default_instance());
  EndpointPolicy checks;
  // The two checks have the numbers 1 and 3. The field is unpacked, so each is written with its
  // own tag 68, field 13, giving 68 01 68 03.
  checks.add_enable_checks(rpcsp::CHECK_DENY_EUC_PRESENTER_ADMIN);
  checks.add_enable_checks(rpcsp::CHECK_REQUIRE_ORDER_INDEPENDENT_BINDINGS);
  CrossProductSharingCondition consent;
  consent.mutable_enable_consent_check();
  // The product id is outside the one-of and combines with either check. It has tag 10 (field 2),
  // so it follows the consent check in field 1 but precedes the origin check in field 4, whose tag
  // is 22.
  consent.set_override_product_id(5);
  CrossProductSharingCondition origin;
  origin.mutable_enable_vcp_origin_check();
  origin.set_override_product_id(5);
  AuthenticationConfig platforms;
  // Numbers are cast directly because the test needs just their encoding: 0A 02 01 02 is field 1
  // packed with two one-byte values.
  platforms.add_additional_tovrin_platforms(static_cast<tovrin::TovrinPlatform>(1));
  platforms.add_additional_tovrin_platforms(static_cast<tovrin::TovrinPlatform>(2));
  // False is also what an unset field reads as, but setting it explicitly makes it present, hence
  // the trailing 20 00.
  platforms.set_default_anonymous_mode(false);
  // In the first row the tag takes two bytes: field 19 length-delimited is 19 * 8 + 2 = 154, which
  // as a varint is 9A 01.
  wt::ExpectEncodings({
      {"includes replaces the annotations", annotated, "9A 01 01 78"},
      {"checks one tag each", checks, "68 01 68 03"},
      {"consent check with product", consent, "0A 00 10 05"},
      {"origin check with product", origin, "10 05 22 00"},
      {"platforms packed, anonymous mode false", platforms, "0A 02 01 02 20 00"},
  });
  AuthenticationConfig unpacked;
  // The packed field also accepts one tag per value. As the mode is missing from these bytes, its
  // presence is false while its value still reads false.
  ASSERT_TRUE(wt::ParsePartial("08 01 08 02", unpacked));
  EXPECT_EQ(unpacked.additional_tovrin_platforms_size(), 2);
  EXPECT_FALSE(unpacked.has_default_anonymous_mode());
  EXPECT_FALSE(unpacked.default_anonymous_mode());

  // Reserved check 2 and fennet control 7 are not values: they stay unknown.
  EndpointPolicy reserved_check;
  ASSERT_TRUE(wt::ParsePartial("68 02", reserved_check));
  // For a repeated closed enum the unknown number is not appended at all, so the list size does
  // not reveal that something was left out.
  EXPECT_EQ(reserved_check.enable_checks_size(), 0);
  EXPECT_EQ(wt::Encode(reserved_check), "68 02");
  EndpointPolicy fennet;
  // 4A 02 opens field 9, the authentication configuration, and 28 07 inside it sets field 5 to 7.
  // The unknown number is kept within that submessage, so it is written back at the same depth.
  ASSERT_TRUE(wt::ParsePartial("4A 02 28 07", fennet));
  EXPECT_FALSE(fennet.authentication_config().has_fennet_control());
  // The unknown control reads like an unset one, so code that looks at the value alone cannot tell
  // the two apart.
  EXPECT_EQ(fennet.authentication_config().fennet_control(), FennetControl::UNSPECIFIED);
  EXPECT_EQ(wt::Encode(fennet), "4A 02 28 07");
}

TEST(EndpointPolicySchemaTest, RoleBindingAndAdminAccessBytes) {
  RoleBinding binding;
  binding.mutable_admin_access_control();
  // Enabling and disabling admin access control share a one-of, so a binding cannot hold both, and
  // the last one set wins.
  binding.mutable_disable_admin_access_control();
  EXPECT_FALSE(binding.has_admin_access_control());
  EXPECT_EQ(binding.admin_config_case(), RoleBinding::kDisableAdminAccessControl);
  EXPECT_EQ(wt::Encode(RoleBinding()), "");
  RoleBinding empty_members;
  // Asking for the members makes them present even when nobody is listed. The result 12 00 differs
  // from a binding without members, which encodes to nothing.
  empty_members.mutable_members();
  Members all;
  all.mutable_all();
  AdminAccessControlConfig lurrow;
  // UNSPECIFIED is number 0, yet setting it is recorded and costs 30 00. The unset case further
  // down reads the same value but reports no presence.
  lurrow.set_lurrow_logging_failure_behavior(AdminAccessControlConfig::UNSPECIFIED);
  BindingCondition app_check;
  app_check.mutable_application_authorization_check();
  wt::ExpectEncodings({
      {"empty members", empty_members, "12 00"},
      {"all members", all, "4A 00"},
      {"explicit unspecified logging behaviour", lurrow, "30 00"},
      {"application check", app_check, "42 00"},
  });
  Members back;
  ASSERT_TRUE(wt::ParsePartial("4A 00", back));
  // The field has the type Empty and carries no data, so its presence is the whole message.
  // Reading all() instead of has_all() gives an object in both cases and would tell a caller
  // nothing.
  EXPECT_TRUE(back.has_all());
  EXPECT_FALSE(Members().has_all());
  EXPECT_EQ(&Members().all(), &google::protobuf::Empty::default_instance());
  EXPECT_FALSE(AdminAccessControlConfig().has_lurrow_logging_failure_behavior());
  EXPECT_EQ(AdminAccessControlConfig().lurrow_logging_failure_behavior(), AdminAccessControlConfig::UNSPECIFIED);

  // The deprecated fields parse, are stored and are written back.
  AdminAccessControlConfig old;
  // 08 01 sets field 1 to true and 18 00 sets field 3 to 0, the one enforcement value left. Both
  // fields are deprecated, so they are reached by number through the descriptor.
  ASSERT_TRUE(wt::ParsePartial("08 01 18 00", old));
  const auto* reflection = old.GetReflection();
  const auto* allow = old.GetDescriptor()->FindFieldByNumber(1);
  const auto* enforcement = old.GetDescriptor()->FindFieldByNumber(3);
  EXPECT_TRUE(reflection->HasField(old, allow));
  EXPECT_TRUE(reflection->GetBool(old, allow));
  EXPECT_TRUE(reflection->HasField(old, enforcement));
  EXPECT_EQ(reflection->GetEnumValue(old, enforcement), 0);
  // Deprecation is a marker for schema users and does not affect the wire, so stored policies keep
  // these fields when rewritten.
  EXPECT_EQ(wt::Encode(old), "08 01 18 00");

  DisabledAdminAccessControlConfig audit;
  // Field 2 gets 7, which is no declared audit value. It is held among the unknown fields and
  // has_audit stays false, so a reader sees no audit setting here.
  ASSERT_TRUE(wt::ParsePartial("10 07", audit));
  EXPECT_FALSE(audit.has_audit());
  EXPECT_EQ(audit.GetReflection()->GetUnknownFields(audit).field_count(), 1);
  EXPECT_EQ(wt::Encode(audit), "10 07");
}

TEST(EndpointPolicySchemaTest, BindingConditionsHoldOneTest) {
  BindingCondition condition;
  // The description is not a member of the one-of, so it survives the switch from peer_user to
  // creds, whereas the user name added next is lost with its condition.
  condition.set_description("d");
  condition.mutable_peer_user()->add_prod_users("u");
  condition.mutable_creds();
  EXPECT_EQ(condition.condition_definition_case(), BindingCondition::kCreds);
  EXPECT_FALSE(condition.has_peer_user());
  EXPECT_EQ(condition.description(), "d");

  BindingCondition extended;
  // C8 3E decodes to 72 + 62 * 128 = 8008, which is field 1001 as a varint and lies in the first
  // extension range. With no matching extension registered, the value is kept as unknown and
  // written back.
  ASSERT_TRUE(wt::ParsePartial("C8 3E 01", extended));
  EXPECT_EQ(extended.GetReflection()->GetUnknownFields(extended).field_count(), 1);
  EXPECT_EQ(wt::Encode(extended), "C8 3E 01");

  SecurityRealmCondition current;
  current.add_realms("r");
  current.mutable_local_realm();
  PeerSecurityRealmCondition old;
  old.add_realms("r");
  old.mutable_local_realm();
  // Field 2 holds "r" as 12 01 72 and field 11 holds an empty local realm as 5A 00. The two
  // message types agree on these bytes, so data written as one can be read as the other for these
  // fields.
  wt::ExpectEncodings({{"realm condition", current, "12 01 72 5A 00"}, {"peer realm condition", old, "12 01 72 5A 00"}});
}

}  // namespace
}  // namespace security::context
