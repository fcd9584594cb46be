// The root of the policy tree: the application permission policy, the RPC
// security policy with its cloud API types.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "security/context/proto/policy/application_permission_policy.pb.h"
#include "security/context/proto/policy/policy_testing.h"
#include "security/context/proto/policy/rpc_security_policy.pb.h"
#include "security/context/proto/policy/rpc_security_policy_schema.h"
#include "security/context/proto/policy/usage_restriction.pb.h"
#include "velmor/api/api_schema.h"

namespace security::context {
namespace {

using google::protobuf::DescriptorPool;
namespace wt = security::wire_testing;

// Checks the root policy schemas after registering them: imports and types in the generated pool,
// then field declarations, defaults and exact bytes. The tests contrast two ways of writing the
// same checks, packed in ApplicationPermissionPolicy and one tag each in RpcSecurityPolicy. They
// also follow undeclared enum numbers through a parse and a write, and confirm that the last
// one-of member on the wire wins. Registration is called in the first test; the later ones work
// through the generated classes.
constexpr char kPolicyDir[] = "security/context/proto/policy/";
constexpr char kAnnotations[] = "privacy/data_governance/attributes/proto/annotations.proto";

// Turns a bare schema name into its registered path: "axt_level" becomes
// "security/context/proto/policy/axt_level.proto". The pool looks files up by this exact string.
std::string InPolicyDir(const char* name) { return std::string(kPolicyDir) + name + ".proto"; }

TEST(RpcSecurityPolicySchemaTest, RegisteredWithImportsInOrder) {
  InitRpcSecurityPolicySchema();
  velmor::api::InitApiSchemas();
  const struct {
    std::string file;
    std::vector<std::string> imports;
  } kFiles[] = {
      {InPolicyDir("application_permission_policy"),
       {"velmor/api/inclusion.proto", kAnnotations, InPolicyDir("endpoint_policy"), InPolicyDir("policy_processing"),
        InPolicyDir("usage_restriction")}},
      {InPolicyDir("rpc_security_policy"),
       {"velmor/api/auditing.proto", "velmor/api/inclusion.proto", "velmor/api/policy.proto",
        "velmor/iam/v1/policy.proto", kAnnotations,
        InPolicyDir("application_permission_policy"), InPolicyDir("authentication_policy"), InPolicyDir("axt_level"),
        InPolicyDir("creds_assertion"), InPolicyDir("cross_product_sharing"), InPolicyDir("endpoint_policy"),
        InPolicyDir("http_extraction"), InPolicyDir("policy_processing"), InPolicyDir("rpc_security_policy_admin")}},
  };
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.file);
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(f.file);
    ASSERT_NE(file, nullptr);
    // Compares whole vectors, so the order of the imports counts as well as their names.
    EXPECT_EQ(policy_testing::Imports(file), f.imports);
    EXPECT_EQ(file->enum_type_count(), 0);
  }
  const auto* pool = DescriptorPool::generated_pool();
  for (const char* name : {"velmor.api.Auditing", "velmor.api.MethodPolicy"}) {
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  }
  // Nested messages are named through their parent with a dot, as in
  // "AuthorizationMethod.LocalIam"; with the package in front this gives the full name the pool
  // expects.
  const char* kPolicyTypes[] = {
      "RpcSecurityPolicyMapping", "AuthorizationMethod", "AuthorizationMethod.LocalIam",
      "AuthorizationMethod.CloudIam", "AuthorizationMethod.Ferrowin", "AuthorizationMethod.Delegated",
      "AuthorizationMethod.Custom", "AuthorizationMethod.QrfeAuthorizationAlreadyDone", "AuditingConfig",
      "PolicyRequirement", "RpcSecurityPolicy", "RpcService", "PruvexConfig", "CrossProductSharing",
      "CrossProductSharing.EnableConsentCheck"};
  for (const char* name : kPolicyTypes) {
    EXPECT_NE(pool->FindMessageTypeByName(std::string("security.context.") + name), nullptr) << name;
  }
  const auto* file = RpcSecurityPolicy::descriptor()->file();
  // Counts top-level messages only; the nested ones, such as the variants of AuthorizationMethod,
  // do not add to it.
  EXPECT_EQ(file->message_type_count(), 8);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(ApplicationPermissionPolicy::descriptor()->file()->message_type_count(), 2);
}

TEST(RpcSecurityPolicySchemaTest, ApplicationPermissionPolicy) {
  // Every field carries one restriction with the same frameworks.
  int fields = 0;
  for (const auto* type : {ApplicationPermissionPolicy::descriptor(), ApplicationPermissionPolicyCondition::descriptor()}) {
    for (int i = 0; i < type->field_count(); ++i, ++fields) {
      SCOPED_TRACE(type->field(i)->full_name());
      const auto& options = type->field(i)->options();
      // Has to stop the test on failure, because the next statement reads element 0 of the
      // repeated option.
      ASSERT_EQ(options.ExtensionSize(field_usage_restrictions), 1);
      const auto& r = options.GetExtension(field_usage_restrictions, 0);
      // The frameworks are compared in the order written in the option, with 3 directly after 0,
      // so sorting them in the schema would fail.
      EXPECT_EQ(std::vector<int>(r.unsupported_frameworks().begin(), r.unsupported_frameworks().end()),
                (std::vector<int>{0, 3, 1, 2, 4, 5, 7}));
      EXPECT_FALSE(r.note().empty());
      // The index is a position, not a field number: the first four declared fields of the policy
      // are packed, and the rest, like those of the condition type, are not.
      EXPECT_EQ(type->field(i)->is_packed(), type == ApplicationPermissionPolicy::descriptor() && i < 4);
    }
  }
  EXPECT_EQ(fields, 11);

  ApplicationPermissionPolicy checks;
  // The two checks have numbers 1 and 3. Packed, they share one tag: 1A is field 3 with a length,
  // 02 is the size, then 01 and 03 follow.
  checks.add_enable_checks(rpcsp::CHECK_DENY_EUC_PRESENTER_ADMIN);
  checks.add_enable_checks(rpcsp::CHECK_REQUIRE_ORDER_INDEPENDENT_BINDINGS);
  ApplicationPermissionPolicy includes;
  includes.set_includes_data_governance_annotations("");
  wt::ExpectEncodings({{"checks packed", checks, "1A 02 01 03"}, {"empty includes", includes, "4A 00"}});
  // The reverse of the scope case in the leaf tests: one tag per element is accepted on input and
  // gathered into a packed field on output.
  EXPECT_EQ(wt::RoundTrip<ApplicationPermissionPolicy>("18 01 18 03"), "1A 02 01 03");
  EXPECT_EQ(wt::Encode(ApplicationPermissionPolicy()), "");
  EXPECT_TRUE(includes.has_includes_data_governance_annotations());

  // The reserved check 2 stays unknown and travels on, unpacked.
  ApplicationPermissionPolicy reserved;
  // The packed list holds 1 and 2. The known 1 stays in the field, while 2 moves to the unknown
  // fields as a separate varint.
  ASSERT_TRUE(wt::ParsePartial("1A 02 01 02", reserved));
  EXPECT_EQ(std::vector<int>(reserved.enable_checks().begin(), reserved.enable_checks().end()), std::vector<int>{1});
  EXPECT_EQ(reserved.GetReflection()->GetUnknownFields(reserved).field_count(), 1);
  ApplicationPermissionPolicy again;
  // A second parse is used because the bytes do not match the input: the known value is written as
  // 1A 01 01 and the unknown one as 18 02. What has to survive is the content, not the layout.
  ASSERT_TRUE(again.ParseFromString(reserved.SerializeAsString()));
  EXPECT_EQ(std::vector<int>(again.enable_checks().begin(), again.enable_checks().end()), std::vector<int>{1});
  EXPECT_EQ(again.GetReflection()->GetUnknownFields(again).field(0).varint(), 2u);

  ApplicationPermissionPolicy both;
  // Field 8 arrives empty, then field 9 holds "x", so field 9 wins. The second parse swaps the
  // two, and field 8 wins although its number is lower and its content empty: wire order decides.
  ASSERT_TRUE(wt::ParsePartial("42 00 4A 01 78", both));
  EXPECT_EQ(both.data_governance_annotations_oneof_case(), ApplicationPermissionPolicy::kIncludesDataGovernanceAnnotations);
  ASSERT_TRUE(wt::ParsePartial("4A 01 78 42 00", both));
  EXPECT_EQ(both.data_governance_annotations_oneof_case(), ApplicationPermissionPolicy::kDataGovernanceAnnotations);
}

TEST(RpcSecurityPolicySchemaTest, PolicyDeclarationsAndDefaults) {
  using Numbers = std::vector<int>;
  // Declaration order again, not numeric order: 7 comes directly after 2, and the deprecated 101
  // stands last.
  EXPECT_EQ(wt::DeclaredNumbers(RpcSecurityPolicy::descriptor()),
            (Numbers{2, 7, 3, 5, 9, 4, 14, 6, 15, 10, 11, 12, 13, 8, 101}));
  EXPECT_EQ(wt::ReservedNumbers(RpcSecurityPolicy::descriptor()), Numbers{1});
  EXPECT_EQ(wt::DeclaredNumbers(RpcSecurityPolicyMapping::descriptor()),
            (Numbers{14, 15, 16, 17, 1, 5, 7, 8, 2, 3, 4, 6, 9, 10, 11, 12, 18, 19}));
  EXPECT_EQ(wt::ReservedNumbers(RpcSecurityPolicyMapping::descriptor()), Numbers{13});
  EXPECT_EQ(wt::DeclaredNumbers(AuthorizationMethod::descriptor()), (Numbers{1, 2, 5, 4, 3, 6}));
  EXPECT_EQ(wt::DeclaredNumbers(CrossProductSharing::descriptor()), (Numbers{1, 4, 2}));
  EXPECT_EQ(wt::ReservedNumbers(CrossProductSharing::descriptor()), Numbers{3});
  EXPECT_EQ(wt::DeclaredNumbers(PruvexConfig::descriptor()), (Numbers{1, 4, 2, 3}));
  // Field 12 holds the enabled checks. It stays unpacked here, unlike its counterpart in
  // ApplicationPermissionPolicy, so the same values give different bytes in the two messages.
  EXPECT_FALSE(RpcSecurityPolicy::descriptor()->FindFieldByNumber(12)->is_packed());
  EXPECT_FALSE(RpcSecurityPolicyMapping::descriptor()->FindFieldByNumber(16)->is_packed());
  for (int n : {4, 101}) EXPECT_TRUE(RpcSecurityPolicy::descriptor()->FindFieldByNumber(n)->options().deprecated()) << n;
  // This field spells out its default in the schema; the loop below shows that the value is false.
  EXPECT_TRUE(RpcSecurityPolicy::descriptor()->FindFieldByNumber(4)->has_default_value());

  // The five bools read false unset and are not written; deprecated ones
  // through reflection.
  const RpcSecurityPolicy policy;
  const PruvexConfig pruvex;
  // The pairs point at the two local messages, which outlive the loop. GetBool is fatal on a field
  // of another type, so a number added here must belong to a singular bool.
  for (const auto& [message, number] : std::vector<std::pair<const google::protobuf::Message*, int>>{
           {&policy, 4}, {&policy, 8}, {&policy, 101}, {&pruvex, 2}, {&pruvex, 3}}) {
    const auto* field = message->GetDescriptor()->FindFieldByNumber(number);
    SCOPED_TRACE(field->full_name());
    EXPECT_FALSE(message->GetReflection()->HasField(*message, field));
    EXPECT_FALSE(message->GetReflection()->GetBool(*message, field));
  }
  EXPECT_EQ(wt::Encode(policy), "");
  EXPECT_EQ(wt::Encode(pruvex), "");
  RpcSecurityPolicyMapping mapping;
  EXPECT_EQ(mapping.authorization_mode(), AUTHORIZATION_MODE_UNKNOWN);
  EXPECT_EQ(PolicyRequirement().axt_level(), rpcsp::AXTLadder::AXT_LEVEL_UNSPECIFIED);
  EXPECT_EQ(wt::Encode(mapping), "");
}

TEST(RpcSecurityPolicySchemaTest, PolicyBytes) {
  RpcSecurityPolicy requirement;
  // The ladder has level 1 at 100, or hex 64. The requirement is field 9, so the bytes are 4A,
  // length 02, then 08 64 for the level inside it.
  requirement.mutable_policy_requirement()->set_axt_level(rpcsp::AXTLadder::AXT_L1);
  RpcSecurityPolicy checks;
  checks.add_enable_checks(rpcsp::CHECK_DENY_EUC_PRESENTER_ADMIN);
  checks.add_enable_checks(rpcsp::CHECK_REQUIRE_ORDER_INDEPENDENT_BINDINGS);
  RpcSecurityPolicyMapping sharing;
  // Creates an empty submessage, which is still present and takes a tag and a zero length. Field
  // 18 gives the tag 18 * 8 + 2 = 146, which needs two bytes as a varint, 92 01; field 19 gives 9A
  // 01.
  sharing.mutable_cross_product_sharing();
  sharing.mutable_cross_product_sharing_dry_run();
  wt::ExpectEncodings({
      {"level 1 requirement", requirement, "4A 02 08 64"},
      {"checks one tag each", checks, "60 01 60 03"},
      {"both sharing settings", sharing, "92 01 00 9A 01 00"},
  });
  // Tag 62 is field 12 in packed form. It is read even though the field is declared unpacked, and
  // written back with one tag for each value.
  EXPECT_EQ(wt::RoundTrip<RpcSecurityPolicy>("62 02 01 03"), "60 01 60 03");
  // Check 2 is not declared, so it passes through as an unknown field. A single unpacked value
  // keeps its bytes exactly.
  EXPECT_EQ(wt::RoundTrip<RpcSecurityPolicy>("60 02"), "60 02");
  PolicyRequirement level150;
  // 96 01 is the varint for 150 (22 + 128), between the declared levels 100 and 200. It is not
  // rounded to a neighbour: the level reads as absent, and the number is kept for writing.
  ASSERT_TRUE(wt::ParsePartial("08 96 01", level150));
  EXPECT_FALSE(level150.has_axt_level());
  EXPECT_EQ(wt::Encode(level150), "08 96 01");

  AuthorizationMethod method;
  // Empty submessages for fields 1 and 2 arrive in turn; the second replaces the first, so the
  // method ends as cloud IAM.
  ASSERT_TRUE(wt::ParsePartial("0A 00 12 00", method));
  EXPECT_EQ(method.method_case(), AuthorizationMethod::kCloudIam);
  EXPECT_FALSE(method.has_local_iam());

  // The two sharing settings are independent.
  for (int bits = 0; bits < 4; ++bits) {
    RpcSecurityPolicyMapping m;
    if (bits & 1) m.mutable_cross_product_sharing();
    if (bits & 2) m.mutable_cross_product_sharing_dry_run();
    RpcSecurityPolicyMapping back;
    ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
    EXPECT_EQ(back.has_cross_product_sharing(), (bits & 1) != 0) << bits;
    EXPECT_EQ(back.has_cross_product_sharing_dry_run(), (bits & 2) != 0) << bits;
  }
}

}  // namespace
}  // namespace security::context
