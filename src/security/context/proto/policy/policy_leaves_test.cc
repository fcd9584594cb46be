// The leaf schemas of the RPC security policy: administration,
// authentication with the access-level ladder, credential assertions and HTTP
// extraction, with the IAM policy type. Registration, declarations, data-policy
// options, closed-enum bytes and one-of behaviour.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include "core/schema/schema_names.h"
#include "security/context/proto/policy/authentication_policy.pb.h"
#include "security/context/proto/policy/authentication_policy_schema.h"
#include "security/context/proto/policy/axt_level.pb.h"
#include "security/context/proto/policy/axt_level_schema.h"
#include "security/context/proto/policy/creds_assertion.pb.h"
#include "security/context/proto/policy/creds_assertion_schema.h"
#include "security/context/proto/policy/http_extraction.pb.h"
#include "security/context/proto/policy/http_extraction_schema.h"
#include "security/context/proto/policy/policy_testing.h"
#include "security/context/proto/policy/rpc_security_policy_admin.pb.h"
#include "security/context/proto/policy/rpc_security_policy_admin_schema.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"
#include "velmor/iam/v1/policy.pb.h"

namespace security::context {
namespace {

using google::protobuf::DescriptorPool;
namespace wt = security::wire_testing;

// Checks the leaf policy schemas against the generated descriptors and the bytes the generated
// classes read and write. The first test runs the registration functions, then looks files up by
// path in the generated pool; the later tests reach descriptors through the generated classes.
// Declaration checks pin numbers in declaration order, so moving a field or enum value fails them
// even when the wire format stays the same. The value tests turn spaced hex strings into messages
// and back through the wire_testing helpers, and they cover defaults, undeclared enum numbers,
// packing and one-of replacement.
constexpr char kDatapol[] = "storage/datapol/annotations/proto/semantic_annotations.proto";
constexpr char kInclusion[] = "velmor/api/inclusion.proto";

TEST(PolicyLeavesSchemaTest, RegisteredWithImportsAndTypeCounts) {
  InitRpcSecurityPolicyAdminSchema();
  InitAuthenticationPolicySchema();
  rpcsp::InitAxtLevelSchema();
  InitCredsAssertionSchema();
  InitHttpExtractionSchema();
  // Imports are compared in declaration order, so reordering the import statements of a schema
  // fails as surely as dropping one.
  const struct {
    const char* file;
    std::vector<std::string> imports;
    int messages;  // nested ones included
    int enums;
  } kFiles[] = {
      {"security/context/proto/policy/rpc_security_policy_admin.proto",
       {kInclusion, "google/protobuf/duration.proto", kDatapol}, 5, 3},
      {"security/context/proto/policy/authentication_policy.proto", {kInclusion, "velmor/iam/v1/policy.proto"}, 4, 3},
      {"security/context/proto/policy/axt_level.proto", {kInclusion, kDatapol}, 1, 1},
      {"security/context/proto/policy/creds_assertion.proto", {kInclusion}, 4, 1},
      {"security/context/proto/policy/http_extraction.proto", {kInclusion}, 5, 0},
      {"velmor/iam/v1/policy.proto", {}, 1, 0},
  };
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.file);
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(f.file);
    // Stops the test here, because the checks below dereference the file.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(policy_testing::Imports(file), f.imports);
    // The count goes one level deep: a top-level message adds itself and its direct children, and
    // enums are gathered from the file, from those messages and from their children. A message
    // nested two levels down would not be counted, so a schema that gains one needs a deeper walk
    // here.
    int messages = 0;
    int enums = file->enum_type_count();
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* m = file->message_type(i);
      messages += 1 + m->nested_type_count();
      enums += m->enum_type_count();
      for (int j = 0; j < m->nested_type_count(); ++j) enums += m->nested_type(j)->enum_type_count();
    }
    EXPECT_EQ(messages, f.messages);
    EXPECT_EQ(enums, f.enums);
  }
  // Compares pointers, not contents: the lookup by name must give the very descriptor the
  // generated class uses, which shows that a single definition is registered under this name.
  EXPECT_EQ(DescriptorPool::generated_pool()->FindMessageTypeByName("velmor.iam.v1.Policy"),
            velmor::iam::v1::Policy::descriptor());
  EXPECT_EQ(velmor::iam::v1::Policy::descriptor()->field_count(), 0);
  EXPECT_EQ(rpcsp::AXTLadder::descriptor()->file()->options().GetExtension(datapol::file_vetting_status), "latest");
}

TEST(PolicyLeavesSchemaTest, DeclarationsReservedNumbersAndDataPolicyOptions) {
  const auto* admin = AdminPolicy::descriptor();
  // The order is that of declaration, not of value: field 6 stands third, before 4 and 5.
  // Positions passed to field(i) therefore differ from the numbers passed to FindFieldByNumber.
  EXPECT_EQ(wt::DeclaredNumbers(admin), (std::vector<int>{1, 3, 6, 4, 5, 10, 9, 7}));
  EXPECT_EQ(wt::ReservedNumbers(admin), (std::vector<int>{8, 2}));  // as written
  // A single reserved number is a range whose inclusive start and end are equal, so it expands to
  // one value. The same number 3 comes back below as an undeclared enforcement value.
  EXPECT_EQ(policy_testing::ReservedValues(AdminPolicy::Enforcement_descriptor()), std::vector<int>{3});
  EXPECT_TRUE(admin->FindFieldByNumber(1)->options().deprecated());
  EXPECT_FALSE(AdminPolicy::BreakGlassConfigV1::descriptor()->FindFieldByNumber(2)->options().deprecated());
  EXPECT_EQ(AdminPolicy::BreakGlassConfigV1::descriptor()->FindFieldByNumber(2)->name(), "emergency_admins");
  // True only for a default written out in the schema. Without one an enum field still reads as
  // its first declared value, so the getters alone could not tell the two cases apart.
  EXPECT_TRUE(admin->FindFieldByNumber(4)->has_default_value());
  EXPECT_TRUE(admin->FindFieldByNumber(5)->has_default_value());
  // Must hold before the declaration at index 0 is read.
  ASSERT_EQ(admin->oneof_decl_count(), 1);
  EXPECT_EQ(admin->oneof_decl(0)->name(), "non_unilateral_access_controls");
  EXPECT_EQ(admin->oneof_decl(0)->field_count(), 1);
  EXPECT_EQ(AdminPolicy::Container::descriptor()->field_count(), 0);
  EXPECT_NE(AdminPolicy::Container::BaselineControls_descriptor()->full_name(),
            "security.context.AdminAccessControlConfig.Container.BaselineControls");

  // The semantic type and qualifier stand on the three reviewer fields only.
  int annotated = 0;
  for (const auto* type : {admin, AdminPolicy::BreakGlassConfigV1::descriptor(), BreakGlassMpaConfigV1::descriptor(),
                           MultiPartyAuthorizationConfigV1::descriptor()}) {
    for (int i = 0; i < type->field_count(); ++i) {
      const auto& options = type->field(i)->options();
      const bool reviewer = type->field(i)->name() == "reviewers" || type->field(i)->name() == "preferred_reviewers";
      SCOPED_TRACE(type->field(i)->full_name());
      // Comparing with the flag tests both directions: a reviewer field without the option fails,
      // and so does any other field of these four types that has gained it.
      EXPECT_EQ(options.HasExtension(datapol::semantic_type), reviewer);
      EXPECT_EQ(options.HasExtension(datapol::qualifier), reviewer);
      if (reviewer) {
        EXPECT_EQ(options.GetExtension(datapol::semantic_type), datapol::ST_USERNAME);
        EXPECT_TRUE(options.GetExtension(datapol::qualifier).is_velmor());
        ++annotated;
      }
    }
  }
  EXPECT_EQ(annotated, 3);

  EXPECT_EQ(wt::ReservedNumbers(AuthenticationPolicy::descriptor()), std::vector<int>{3});
  EXPECT_EQ(wt::DeclaredNumbers(AuthenticationMethods::descriptor()), (std::vector<int>{1, 3, 2}));
  const auto* platform = AuthenticationMethods::TovrinConfig::TovrinPlatform_descriptor();
  EXPECT_EQ(wt::DeclaredNumbers(platform), (std::vector<int>{0, 1, 2, 3, 5, 6, 7, 8}));
  // The gap at 4 in the platform numbers is merely undeclared, not reserved, so the schema itself
  // does not stop a later value from taking it.
  EXPECT_EQ(platform->reserved_range_count(), 0);
  // A repeated enum that is not packed writes one tag for each element; switching it to packed
  // would change the bytes written.
  EXPECT_FALSE(AuthenticationMethods::TovrinConfig::descriptor()->field(0)->is_packed());
  const auto* mode = AuthorizationMode_descriptor();
  EXPECT_EQ(wt::DeclaredNumbers(mode), (std::vector<int>{0, 1, 2, 3, 5, 4}));
  // Index and number part ways here: the value at position 4 has number 5, because 5 is declared
  // before 4. The name lookup below goes by number, so 4 gives MANUAL there.
  EXPECT_EQ(mode->value(4)->name(), "CLOUD_POLICY_ENFORCEMENT");
  EXPECT_EQ(core::schema::EnumValueName(mode, 4), "MANUAL");
  EXPECT_EQ(core::schema::EnumValueName(mode, 5), "CLOUD_POLICY_ENFORCEMENT");
  EXPECT_EQ(wt::DeclaredNumbers(rpcsp::AXTLadder::Level_descriptor()), (std::vector<int>{0, 100, 200, 300}));

  const auto* trust = DeviceTrustLevelAssertion::TrustLevel_descriptor();
  EXPECT_EQ(wt::DeclaredNumbers(trust), (std::vector<int>{0, 2, 5, 10, 20, 30, 35, 40, 50}));
  for (int i = 0; i < trust->value_count(); ++i) {
    // Ties deprecation to a threshold: 40 and 50 must carry the option, while 35 and everything
    // below must not. A new level of 40 or more has to be marked deprecated or this fails.
    EXPECT_EQ(trust->value(i)->options().deprecated(), trust->value(i)->number() >= 40) << trust->value(i)->name();
  }
  EXPECT_FALSE(OauthScopeAssertion::descriptor()->field(0)->is_packed());
}

TEST(PolicyLeavesSchemaTest, DefaultsAndUndeclaredNumbersTravelOn) {
  AdminPolicy empty;
  EXPECT_EQ(empty.policy_validation_level(), AdminPolicy::DEFAULT_VALIDATION);
  EXPECT_EQ(empty.enforcement(), AdminPolicy::DEFAULT_ENFORCEMENT);
  EXPECT_EQ(empty.baseline_controls(), AdminPolicy::Container::AUTOMATIC);
  // Reading the defaults above must not set the fields, so the message still encodes to no bytes.
  EXPECT_EQ(wt::Encode(empty), "");

  AuthenticationPolicy auth;
  AuthenticationMethods methods;
  EXPECT_FALSE(auth.default_anonymous_mode());
  EXPECT_FALSE(methods.use_default_methods());
  // The getter of an unset submessage returns its default instance, so the nested default can be
  // read without creating the submessage.
  EXPECT_EQ(methods.cloud_tovrin().mode(), AuthenticationMethods::CloudTovrinConfig::UNSPECIFIED);
  DeviceTrustLevelAssertion device;
  EXPECT_EQ(device.minimum(), DeviceTrustLevelAssertion::INDETERMINATE);
  EXPECT_FALSE(device.narv_origin_trusted());
  EXPECT_FALSE(OauthScopeAssertion().allow_non_oauth());

  // A number the closed enum does not declare is kept among the unknown
  // fields, the field reads absent, and the bytes are written back.
  const struct {
    const char* name;
    // Refers to a default instance, which lasts for the whole program; New() below makes a fresh,
    // mutable message of the same type from it.
    const google::protobuf::Message& prototype;
    const char* field;
    // Tag byte, then value. 28 is field 5 as a varint (5 * 8 + 0), so "28 03" sets enforcement to
    // 3; "08 0F" sets field 1 to 15, which lies between the declared levels 10 and 20.
    const char* bytes;
  } kUndeclared[] = {
      {"reserved enforcement 3", AdminPolicy::default_instance(), "enforcement", "28 03"},
      {"platform 4", AuthenticationMethods::TovrinConfig::default_instance(), "platforms", "08 04"},
      {"trust level 15", DeviceTrustLevelAssertion::default_instance(), "minimum", "08 0F"},
      {"trust level 1", DeviceTrustLevelAssertion::default_instance(), "minimum", "08 01"},
  };
  for (const auto& c : kUndeclared) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<google::protobuf::Message> m(c.prototype.New());
    // An undeclared enum number is no parse error, so the parse itself has to succeed.
    ASSERT_TRUE(wt::ParsePartial(c.bytes, *m));
    const auto* field = m->GetDescriptor()->FindFieldByName(c.field);
    const auto* reflection = m->GetReflection();
    // Reflection allows HasField on singular fields and FieldSize on repeated ones, and calling
    // the wrong one is a fatal error. The platforms case needs the second form.
    EXPECT_EQ(field->is_repeated() ? reflection->FieldSize(*m, field) > 0 : reflection->HasField(*m, field), false);
    EXPECT_EQ(reflection->GetUnknownFields(*m).field_count(), 1);
    EXPECT_EQ(wt::Encode(*m), c.bytes);
  }

  // The deprecated trust levels parse and print by name.
  const struct {
    // 28 and 32 are hexadecimal here: the values are 40 and 50, the two levels marked deprecated.
    // Deprecation leaves parsing as it is, so the field reads as present.
    const char* bytes;
    const char* text;
  } kDeprecated[] = {{"08 28", "minimum: RIX_TRUSTED_DEVICE\n"}, {"08 32", "minimum: RMG_TRUSTED_DEVICE\n"}};
  for (const auto& c : kDeprecated) {
    DeviceTrustLevelAssertion old;
    ASSERT_TRUE(wt::ParsePartial(c.bytes, old));
    EXPECT_TRUE(old.has_minimum());
    std::string text;
    google::protobuf::TextFormat::PrintToString(old, &text);
    EXPECT_EQ(text, c.text);
  }

  MultiPartyAuthorizationConfigV1 mpa;
  // Encodes as 2A 02 08 3C: field 5 with a length of 2, holding a Duration whose field 1, the
  // seconds, is 3C, or 60.
  mpa.mutable_approval_cache_duration()->set_seconds(60);
  OauthScopeAssertion scopes;
  scopes.add_allow_scope(1);
  scopes.add_allow_scope(2);
  HttpFieldSelector empty_header;
  // Setting an empty string still marks the field present, so a tag and a zero length are written
  // instead of nothing.
  empty_header.set_header("");
  wt::ExpectEncodings({
      {"approval cache of 60 s", mpa, "2A 02 08 3C"},
      {"scopes one tag each", scopes, "08 01 08 02"},
      {"empty header", empty_header, "0A 00"},
  });
  // Parsers accept a repeated scalar in either form. The packed input, one tag with length 2, is
  // read as two scopes and written back in the declared unpacked form.
  EXPECT_EQ(wt::RoundTrip<OauthScopeAssertion>("0A 02 01 02"), "08 01 08 02");
}

TEST(PolicyLeavesSchemaTest, OneofsHoldOneMember) {
  AdminPolicy admin;
  EXPECT_EQ(admin.non_unilateral_access_controls_case(), AdminPolicy::NON_UNILATERAL_ACCESS_CONTROLS_NOT_SET);
  // Asking for the mutable submessage is enough to select the one-of member, even with no field
  // set inside it.
  admin.mutable_require_mpa();
  EXPECT_EQ(admin.non_unilateral_access_controls_case(), AdminPolicy::kRequireMpa);

  CredsAssertion named;
  // The name lies outside the one-of, so setting it leaves the assertion case unset, and a message
  // without any assertion still counts as initialized.
  named.set_name("n");
  EXPECT_TRUE(named.IsInitialized());
  EXPECT_EQ(named.assertion_case(), CredsAssertion::ASSERTION_NOT_SET);
  CredsAssertion last_read;
  // Field 2 and then field 3 arrive, both empty messages. The later member on the wire replaces
  // the earlier one, so the device trust level is gone after the parse.
  ASSERT_TRUE(wt::ParsePartial("12 00 1A 00", last_read));
  EXPECT_EQ(last_read.assertion_case(), CredsAssertion::kOauthScope);
  EXPECT_FALSE(last_read.has_device_trust_level());

  HttpFieldSelector none;
  EXPECT_EQ(wt::Encode(none), "");
  EXPECT_EQ(none.source_case(), HttpFieldSelector::SOURCE_NOT_SET);
  HttpFieldSelector header;
  header.set_header("");
  EXPECT_TRUE(header.has_header());
  HttpFieldSelector both;
  // Field 1 carries "a" and field 2 carries "b". The second clears the first, which leaves param
  // as the source.
  ASSERT_TRUE(wt::ParsePartial("0A 01 61 12 01 62", both));
  EXPECT_EQ(both.source_case(), HttpFieldSelector::kParam);
  EXPECT_EQ(both.param(), "b");
  EXPECT_FALSE(both.has_header());
  HttpResourceRule rule;
  EXPECT_FALSE(rule.has_selector());
  // Reading through the unset selector yields a default instance with no source, so callers need
  // has_selector() to tell a missing selector from an empty one.
  EXPECT_EQ(rule.selector().source_case(), HttpFieldSelector::SOURCE_NOT_SET);
}

}  // namespace
}  // namespace security::context
