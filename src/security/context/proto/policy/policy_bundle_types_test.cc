// The policy bundle types, usage restrictions, role names, the cross-product
// origin check and the policy processing catalogue: registration, declaration
// order, validator rules, bytes, and the restrictions and step metadata read
// through the descriptors.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "core/ascii.h"
#include "core/schema/schema_names.h"
#include "net/proto2/contrib/validator/annotations.pb.h"
#include "net/proto2/option_numbers.h"
#include "security/context/proto/policy/cross_product_sharing.pb.h"
#include "security/context/proto/policy/cross_product_sharing_schema.h"
#include "security/context/proto/policy/policy_bundle_types.pb.h"
#include "security/context/proto/policy/policy_processing.pb.h"
#include "security/context/proto/policy/policy_processing_schema.h"
#include "security/context/proto/policy/role_name.pb.h"
#include "security/context/proto/policy/role_name_schema.h"
#include "security/context/proto/policy/usage_restriction.pb.h"
#include "security/context/proto/policy/policy_testing.h"
#include "velmor/iam/v1/rule.pb.h"

namespace rpcsp {
namespace {

using google::protobuf::DescriptorPool;
using security::context::RoleName;
using security::context::UsageRestriction;
namespace wt = security::wire_testing;
using security::policy_testing::Imports;

constexpr char kDir[] = "security/context/proto/policy/";

// Shortens the table entries for files in this directory; paths elsewhere are written out in full.
std::string Policy(const char* name) { return std::string(kDir) + name; }

// Checks that the files, messages, enums and options can be found by name in the generated pool,
// and that the option numbers match the shared constants.
TEST(PolicyBundleSchemaTest, RegisteredWithImportsTypesAndExtensions) {
  // Three registrations are called, yet the table below expects six files. The other three arrive
  // as imports: role_name needs usage_restriction, which needs policy_bundle_types, and
  // policy_processing needs rule.
  security::context::InitRoleNameSchema();
  cross_product_sharing::InitCrossProductSharingSchema();
  InitPolicyProcessingSchema();
  const auto* pool = DescriptorPool::generated_pool();
  const struct {
    std::string file;
    std::vector<std::string> imports;
  } kFiles[] = {
      {Policy("policy_bundle_types.proto"),
       {"apps/security/rpcsecuritypolicy/presubmit/protos/analyzer_config.proto",
        "net/proto2/contrib/validator/annotations.proto"}},
      {Policy("usage_restriction.proto"), {Policy("policy_bundle_types.proto"), "google/protobuf/descriptor.proto"}},
      {Policy("role_name.proto"), {Policy("usage_restriction.proto")}},
      {Policy("cross_product_sharing.proto"), {Policy("usage_restriction.proto")}},
      {Policy("policy_processing.proto"),
       {"velmor/iam/v1/rule.proto", "google/protobuf/empty.proto", "google/protobuf/descriptor.proto",
        Policy("policy_bundle_types.proto")}},
      {"velmor/iam/v1/rule.proto", {}},
  };
  for (const auto& f : kFiles) {
    const auto* file = pool->FindFileByName(f.file);
    ASSERT_NE(file, nullptr) << f.file;
    // The imports are compared as an ordered list. An empty list, as for rule.proto, means that
    // the file must import nothing.
    EXPECT_EQ(Imports(file), f.imports) << f.file;
  }
  // Nested types are looked up under their enclosing message. RpcSecurityEventCollectionMode is
  // itself a message; its enum is the nested Value in the next list.
  for (const char* name :
       {"rpcsp.AXTPresubmitConfig", "rpcsp.ComplianceMetadata", "rpcsp.ComplianceMetadata.NoPellarRole",
        "rpcsp.MetricsCollection.RpcSecurityEventCollectionMode", "security.context.UsageRestriction",
        "cross_product_sharing.EnableVcpOriginCheck", "rpcsp.PolicyRewrite", "rpcsp.PolicyRewriteList",
        "rpcsp.PolicyProcessingAlwaysRequired", "rpcsp.UserConfigurationRestriction.NeverUserConfigurable",
        "rpcsp.PolicyProcessingMetadata", "velmor.iam.v1.Rule"}) {
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  }
  for (const char* name :
       {"rpcsp.Framework", "rpcsp.Environment", "rpcsp.CompatibilityMode", "rpcsp.LegacyPolicyMode",
        "rpcsp.ComplianceMetadata.NoPellarRoleReason", "rpcsp.MetricsCollection.RpcSecurityEventCollectionMode.Value",
        "security.context.RoleName", "rpcsp.PolicyRewriteTarget",
        "rpcsp.PolicyProcessingMetadata.ExemptionBugApprover", "rpcsp.PolicyRewriteName", "rpcsp.PolicyCheckName"}) {
    EXPECT_NE(pool->FindEnumTypeByName(name), nullptr) << name;
  }
  // Rule is declared without fields, so anything parsed into it becomes an unknown field.
  // DefaultsAndBytes relies on this.
  EXPECT_EQ(velmor::iam::v1::Rule::descriptor()->field_count(), 0);

  namespace n = proto2::option_numbers;
  const struct {
    const char* name;
    const char* extendee;
    int number;
  } kExtensions[] = {
      {"security.context.enum_usage_restrictions", "google.protobuf.EnumValueOptions", n::kEnumUsageRestrictions},
      {"security.context.field_usage_restrictions", "google.protobuf.FieldOptions", n::kFieldUsageRestrictions},
      {"rpcsp.policy_processing_metadata", "google.protobuf.EnumValueOptions", n::kPolicyProcessingMetadata},
  };
  for (const auto& c : kExtensions) {
    SCOPED_TRACE(c.name);
    const auto* ext = pool->FindExtensionByName(c.name);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->containing_type()->full_name(), c.extendee);
    EXPECT_EQ(ext->number(), c.number);
    // The reverse lookup must return the same descriptor pointer, so the name and the number lead
    // to a single extension of that options message.
    EXPECT_EQ(pool->FindExtensionByNumber(ext->containing_type(), c.number), ext);
  }
  // These literals catch a change made to the constant and the schema together, which the
  // comparison in the loop would miss.
  EXPECT_EQ(n::kEnumUsageRestrictions, 401461094);
  EXPECT_EQ(n::kPolicyProcessingMetadata, 476166315);
}

// Covers what the descriptors keep beyond names and numbers: declaration order, reserved numbers,
// packing, and the validator annotations as stored text.
TEST(PolicyBundleSchemaTest, DeclarationOrderReservedNumbersAndValidatorRules) {
  // The numbers are expected in declaration order, not sorted: 7 stands before 6, and 8 comes
  // last. Code that walks values by index sees this order.
  EXPECT_EQ(wt::DeclaredNumbers(Framework_descriptor()),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 7, 6, 9, 12, 10, 11, 8}));
  const auto* roles = security::context::RoleName_descriptor();
  EXPECT_EQ(wt::DeclaredNumbers(roles),
            (std::vector<int>{0, 2, 11, 12, 13, 14, 15, 18, 10, 16, 17, 19, 20, 21, 22}));
  // The fifteen declared role numbers and these eight reserved ones together cover 0 to 22 without
  // a gap.
  EXPECT_EQ(security::policy_testing::ReservedValues(roles), (std::vector<int>{1, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(security::policy_testing::ReservedValues(PolicyCheckName_descriptor()), (std::vector<int>{2, 8, 22}));
  EXPECT_EQ(PolicyRewriteName_descriptor()->value_count(), 10);
  EXPECT_EQ(PolicyCheckName_descriptor()->value_count(), 21);
  // Number 22 is reserved and has no value, so the name lookup falls back to the decimal text.
  EXPECT_EQ(core::schema::EnumValueName(PolicyCheckName_descriptor(), 22), "22");

  const auto* compliance = ComplianceMetadata::descriptor();
  EXPECT_EQ(wt::DeclaredNumbers(compliance), (std::vector<int>{1, 3, 4, 5, 6}));
  // Number 2 is the gap between 1 and 3 in the declared list; reserving it stops a new field from
  // taking it.
  EXPECT_EQ(wt::ReservedNumbers(compliance), std::vector<int>{2});
  const auto* restriction = UserConfigurationRestriction::descriptor();
  EXPECT_EQ(wt::DeclaredNumbers(restriction), (std::vector<int>{1, 5, 2, 3, 4}));
  // Packing is set per field and decides the bytes of the next test: a packed list shares one tag
  // and a length, while an unpacked list repeats the tag before each element.
  EXPECT_TRUE(restriction->FindFieldByNumber(1)->is_packed());
  EXPECT_TRUE(PolicyProcessingMetadata::descriptor()->FindFieldByNumber(1)->is_packed());
  EXPECT_FALSE(UsageRestriction::descriptor()->FindFieldByNumber(1)->is_packed());
  EXPECT_FALSE(cross_product_sharing::EnableVcpOriginCheck::descriptor()->field(0)->is_packed());
  EXPECT_EQ(wt::DeclaredNumbers(PolicyRewrite::descriptor()), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));

  // The group is declared once in the message options, and fields join it by repeating its name in
  // one_of. The link is plain text, so the name has to match in all three places.
  const auto& defs = compliance->options().GetExtension(validator::defs);
  ASSERT_EQ(defs.one_of_group_size(), 1);
  EXPECT_EQ(defs.one_of_group(0).name(), "pellar_role_config");
  // Neither the group nor its two fields set is_required, so the annotations do not demand that
  // one of the alternatives be present.
  EXPECT_FALSE(defs.one_of_group(0).has_is_required());
  for (const char* field : {"pellar_role", "no_pellar_role"}) {
    const auto& rule = compliance->FindFieldByName(field)->options().GetExtension(validator::rule);
    EXPECT_EQ(rule.one_of(), "pellar_role_config") << field;
    EXPECT_FALSE(rule.has_is_required()) << field;
  }
  const auto& reason = ComplianceMetadata::NoPellarRole::descriptor()->FindFieldByName("reason")->options().GetExtension(
      validator::rule);
  // is_required holds the string "true" rather than a bool, and the predicate is text too. The
  // test compares both as written and does not evaluate them.
  EXPECT_EQ(reason.is_required(), "true");
  ASSERT_EQ(reason.predicate_size(), 1);
  EXPECT_EQ(reason.predicate(0), "$ != NO_PELLAR_ROLE_REASON_UNSPECIFIED");
  EXPECT_FALSE(compliance->FindFieldByName("axt_presubmit_config")->options().HasExtension(validator::rule));
}

// Builds small messages, compares their exact bytes, then parses other encodings back to show
// which differences survive a round trip and which do not.
TEST(PolicyBundleSchemaTest, DefaultsAndBytes) {
  EXPECT_TRUE(ComplianceMetadata::default_instance().use_regression_safe_policy_evaluator());
  ComplianceMetadata compliance;
  EXPECT_TRUE(compliance.use_regression_safe_policy_evaluator());
  // Reading the declared default true does not make the field present. Setting false does, and so
  // "evaluator off" encodes as 28 00, field 5 with value 0, instead of nothing.
  EXPECT_FALSE(compliance.has_use_regression_safe_policy_evaluator());
  compliance.set_use_regression_safe_policy_evaluator(false);
  EXPECT_FALSE(compliance.use_regression_safe_policy_evaluator());

  ComplianceMetadata both;  // both alternatives of the group: nothing here enforces the rule
  both.add_pellar_role("r");
  // The two alternatives are ordinary fields, not a protobuf oneof, so setting this one leaves
  // pellar_role in place. Both appear in the bytes: 0A 01 72 for "r", then 1A 02 08 04 for the
  // nested reason.
  both.mutable_no_pellar_role()->set_reason(ComplianceMetadata::INSECURE);
  cross_product_sharing::EnableVcpOriginCheck origin;
  origin.add_allowed_non_vcp_product_ids(1);
  origin.add_allowed_non_vcp_product_ids(2);
  UsageRestriction usage;
  // Trellane (3) is added before Venlow (1), and the expected bytes 08 03 08 01 show that
  // insertion order is kept rather than sorted.
  usage.add_unsupported_frameworks(FRAMEWORK_TRELLANE);
  usage.add_unsupported_frameworks(FRAMEWORK_VENLOW);
  PolicyProcessingMetadata envs;
  // PROD, TEST and FAKE are 1, 2 and 3, so the packed list is one tag, the length 3 and the bytes
  // 01 02 03.
  for (Environment e : {PROD, TEST, FAKE}) envs.add_default_enabled_envs(e);
  UserConfigurationRestriction frameworks;
  frameworks.add_applicable_frameworks(FRAMEWORK_VENLOW);
  frameworks.add_applicable_frameworks(FRAMEWORK_PIRREL);
  // The copy is taken after the frameworks are filled in, so it starts with the same list.
  // Changing the copy leaves the original, which has its own row below, untouched.
  UserConfigurationRestriction all_but_presubmit = frameworks;
  // Calling the mutable accessor is enough to make an empty submessage present. It encodes as 2A
  // 00, field 5 with length 0.
  all_but_presubmit.mutable_applicable_to_all_but_presubmit();
  PolicyRewrite rewrite;
  // Again presence without content: field 3 with length 0, giving 1A 00.
  rewrite.mutable_central_repo_rule();
  wt::ExpectEncodings({
      {"evaluator off", compliance, "28 00"},
      {"both alternatives", both, "0A 01 72 1A 02 08 04"},
      {"origin check, unpacked", origin, "08 01 08 02"},
      {"restriction frameworks in order", usage, "08 03 08 01"},
      {"environments, packed", envs, "0A 03 01 02 03"},
      {"frameworks, packed", frameworks, "0A 02 01 02"},
      {"frameworks and all but presubmit", all_but_presubmit, "0A 02 01 02 2A 00"},
      {"empty rule", rewrite, "1A 00"},
  });

  // The other form of each repeated field reads the same list.
  cross_product_sharing::EnableVcpOriginCheck packed_origin;
  // Parsers accept packed and unpacked input for a repeated numeric field whatever its
  // declaration. Output uses the declared form, so comparing the serialized strings shows that the
  // same list was read.
  ASSERT_TRUE(wt::ParsePartial("0A 02 01 02", packed_origin));
  EXPECT_EQ(packed_origin.SerializeAsString(), origin.SerializeAsString());
  PolicyProcessingMetadata unpacked_envs;
  // The opposite direction: three separately tagged elements are read into a field declared
  // packed.
  ASSERT_TRUE(wt::ParsePartial("08 01 08 02 08 03", unpacked_envs));
  EXPECT_EQ(unpacked_envs.SerializeAsString(), envs.SerializeAsString());

  UserConfigurationRestriction kind;
  kind.set_requires_exemption_in_file("f");
  // These two fields share the restrictions oneof, so selecting this one clears the file name set
  // just before. Its getter then returns an empty string.
  kind.mutable_never_user_configurable();
  EXPECT_FALSE(kind.has_requires_exemption_in_file());
  EXPECT_EQ(kind.requires_exemption_in_file(), "");
  EXPECT_EQ(kind.restrictions_case(), UserConfigurationRestriction::kNeverUserConfigurable);

  // A rule's content is not declared: it stays among the rule's unknown fields.
  PolicyRewrite with_rule;
  // The bytes are field 3 with two bytes of content, 08 01, which is field 1 with value 1. Rule
  // declares no such field, so the pair is kept as one unknown field and written back unchanged.
  ASSERT_TRUE(wt::ParsePartial("1A 02 08 01", with_rule));
  const auto& rule = with_rule.central_repo_rule();
  EXPECT_EQ(rule.GetReflection()->GetUnknownFields(rule).field_count(), 1);
  EXPECT_EQ(wt::Encode(with_rule), "1A 02 08 01");
}

// Turns each restriction into its list of framework numbers, keeping list order, and appends its
// note to notes. The notes vector is not cleared, so indexes of notes and result line up only when
// the caller passes an empty one.
std::vector<std::vector<int>> Restrictions(const google::protobuf::RepeatedPtrField<UsageRestriction>& list,
                                           std::vector<std::string>* notes) {
  std::vector<std::vector<int>> out;
  for (const auto& r : list) {
    out.emplace_back(r.unsupported_frameworks().begin(), r.unsupported_frameworks().end());
    notes->push_back(r.note());
  }
  return out;
}

// Reads the restrictions from the options of role values and of one field, and checks that the
// unlisted roles have none.
TEST(PolicyBundleSchemaTest, UsageRestrictionsReadAsWritten) {
  using Lists = std::vector<std::vector<int>>;
  // The outer list has one entry per restriction, so {{3}, {1, 2}} means two restrictions with
  // their own notes, while {{3, 1, 2}} is a single one naming three frameworks. An empty list
  // means that the value carries none.
  const struct {
    const char* value;
    Lists frameworks;
    const char* first_note;  // nullptr: any non-empty note
  } kRoles[] = {
      {"UNSPECIFIED_ROLE_NAME", {}, nullptr},
      {"ADMIN", {}, nullptr},
      {"UNPRIVILEGED_USER", {}, nullptr},
      {"GRPC_PEER_DELEGATE_SYSTEM", {}, nullptr},
      {"CLOUD_IAM_USER", {{3, 2}}, "Cloud iam is not supported in Trellane"},
      {"MARRIK_USER", {{3, 1, 2}}, nullptr},
      {"FENNET_PRESENTER_ADMIN", {{3}, {1, 2}}, nullptr},
      {"FENNET_PRESENTER_SYSTEM", {{3}, {1, 2}}, nullptr},
      {"ADMIN_METADATA_READER_SYSTEM", {{4, 5, 7, 3, 1, 2}}, nullptr},
  };
  // Counts the rows that expect at least one restriction, for comparison with a count over the
  // whole enum.
  int annotated = 0;
  for (const auto& c : kRoles) {
    SCOPED_TRACE(c.value);
    const auto* value = security::context::RoleName_descriptor()->FindValueByName(c.value);
    ASSERT_NE(value, nullptr);
    std::vector<std::string> notes;
    EXPECT_EQ(Restrictions(value->options().GetRepeatedExtension(security::context::enum_usage_restrictions), &notes),
              c.frameworks);
    // For rows without restrictions notes is empty, and this loop checks nothing.
    for (const auto& note : notes) EXPECT_FALSE(note.empty());
    if (c.first_note != nullptr) {
      EXPECT_EQ(notes.at(0), c.first_note);
    }
    if (!c.frameworks.empty()) ++annotated;
  }
  // No other value carries a restriction.
  int carrying = 0;
  const auto* roles = security::context::RoleName_descriptor();
  // The table names nine of the fifteen roles, so this pass counts carriers over all of them. Five
  // rows expect restrictions; a sixth carrier outside the table would make the counts differ.
  for (int i = 0; i < roles->value_count(); ++i) {
    carrying += roles->value(i)->options().ExtensionSize(security::context::enum_usage_restrictions) > 0;
  }
  EXPECT_EQ(carrying, annotated);

  std::vector<std::string> notes;
  // The field option holds the same UsageRestriction type as the enum value option, so the helper
  // serves both. The notes vector is a new one, so index 0 belongs to this field.
  const auto* field = cross_product_sharing::EnableVcpOriginCheck::descriptor()->field(0);
  // A single restriction lists eight frameworks, 7 before 5 and 6. The Framework numbers 8 to 12
  // are not in it.
  EXPECT_EQ(Restrictions(field->options().GetRepeatedExtension(security::context::field_usage_restrictions), &notes),
            (Lists{{0, 1, 2, 3, 4, 7, 5, 6}}));
  EXPECT_FALSE(notes.at(0).empty());
}

// One row of the step catalogue: environments as letters P, T, F; the
// restriction kind ('A' frameworks Venlow and Pirrel with the exemption file,
// 'B' all but presubmit and never configurable, 'C' all but presubmit with the
// exemption file, ' ' none); the approver; '-' for a value without metadata.
struct Step {
  // Must equal the enum value's name. Its lower-case form also gives the expected documentation
  // anchor and exemption file name.
  const char* name;
  // Order matters, since the letters are compared as a string: "PTF" stands for the list 1, 2, 3.
  const char* envs;
  char kind;
  // Compared with the getter's result, so an unset approver matches the default. For '-' rows it
  // is not read.
  PolicyProcessingMetadata::ExemptionBugApprover approver;
};

// Matches rows to enum values by position, so a value that is added, removed or moved needs the
// same change in the table. It returns void because the fatal ASSERT macros leave the function
// with a plain return.
void ExpectSteps(const google::protobuf::EnumDescriptor* type, const std::vector<Step>& steps) {
  // This must be fatal: the loop indexes steps with the enum's value index, and unequal sizes
  // would read past the end or leave rows unchecked.
  ASSERT_EQ(type->value_count(), static_cast<int>(steps.size()));
  for (int i = 0; i < type->value_count(); ++i) {
    const Step& s = steps[static_cast<size_t>(i)];
    const auto* value = type->value(i);
    SCOPED_TRACE(s.name);
    EXPECT_EQ(value->name(), s.name);
    const auto& options = value->options();
    // A '-' row expects the option to be absent altogether, so the checks on its content are
    // skipped.
    if (s.kind == '-') {
      EXPECT_FALSE(options.HasExtension(policy_processing_metadata));
      continue;
    }
    // GetExtension on an absent option returns a default instance, so presence is asserted before
    // the content is read.
    ASSERT_TRUE(options.HasExtension(policy_processing_metadata));
    const auto& m = options.GetExtension(policy_processing_metadata);
    std::string envs;
    // The number indexes the literal: 1 gives P, 2 gives T, 3 gives F. A 0 would give '?', which
    // no row contains, so it shows up as a mismatch.
    for (int e : m.default_enabled_envs()) envs += "?PTF"[e];
    EXPECT_EQ(envs, s.envs);
    EXPECT_EQ(m.exemption_bug_approver(), s.approver);
    // The anchor is derived from the value name; for CHECK_NO_LOCAL_ACLS it ends in
    // check_no_local_acls.
    EXPECT_EQ(m.documentation_link(), "https://rpcsp.invalid/policy-controls#" + core::AsciiLower(s.name));
    // Unlike '-', a blank kind still has metadata, checked above; it just holds no user
    // configuration restriction.
    if (s.kind == ' ') {
      EXPECT_EQ(m.user_configuration_restrictions_size(), 0);
      continue;
    }
    ASSERT_EQ(m.user_configuration_restrictions_size(), 1);
    const auto& r = m.user_configuration_restrictions(0);
    EXPECT_FALSE(r.has_exempt_v1());
    // The first branch checks the scope, the second the kind of restriction. A names two
    // frameworks, in this order, while B and C leave the list empty and set the all-but-presubmit
    // message instead.
    if (s.kind == 'A') {
      EXPECT_EQ(std::vector<int>(r.applicable_frameworks().begin(), r.applicable_frameworks().end()),
                (std::vector<int>{FRAMEWORK_VENLOW, FRAMEWORK_PIRREL}));
      EXPECT_FALSE(r.has_applicable_to_all_but_presubmit());
    } else {
      EXPECT_EQ(r.applicable_frameworks_size(), 0);
      EXPECT_TRUE(r.has_applicable_to_all_but_presubmit());
    }
    // B selects the never-configurable alternative, A and C the exemption file. Both belong to one
    // oneof, so a matching non-empty path also shows that the never alternative is not selected.
    if (s.kind == 'B') {
      EXPECT_TRUE(r.has_never_user_configurable());
    } else {
      EXPECT_EQ(r.requires_exemption_in_file(),
                "configs/security/rpcsp/exemptions/" + core::AsciiLower(s.name) + ".textproto");
    }
  }
}

// Holds the expected catalogue for both enums, one row per value in declaration order. Changing a
// value's options means changing its row here.
TEST(PolicyBundleSchemaTest, StepMetadataReadsAsTheCatalogue) {
  constexpr auto kMorval = PolicyProcessingMetadata::DEFAULT_MORVAL;
  constexpr auto kTessik = PolicyProcessingMetadata::TESSIK;
  // Ten rows, matching the value_count checked earlier. The four rows that run in P only are those
  // with kind 'A' and the Tessik approver.
  ExpectSteps(PolicyRewriteName_descriptor(),
              {
                  {"REWRITE_UNSPECIFIED", "", '-', kMorval},
                  {"REWRITE_ALLOW_EUC_PRESENTER_SELF", "PTF", ' ', kMorval},
                  {"REWRITE_DENY_EUC_PRESENTER_NON_ORMEX3_ROLES", "P", 'A', kTessik},
                  {"REWRITE_DENY_EUC_PRESENTER_UNTRUSTED_PROXY_ROLES", "P", 'A', kTessik},
                  {"REWRITE_DENY_PRIVILEGED_ACCESS_VARNOCK", "P", 'A', kTessik},
                  {"REWRITE_DENY_PRIVILEGED_ACCESS_TOLMARK", "P", 'A', kTessik},
                  {"REWRITE_ALLOW_EUC_PRESENTER_TOLMARK", "", ' ', kMorval},
                  {"REWRITE_INSERT_DEFAULT_AUDIT_POLICY", "PTF", 'B', kMorval},
                  {"REWRITE_EXCLUDE_AI_AGENTS_FROM_PRIVILEGED_HUMAN_ACCESS", "", ' ', kMorval},
                  {"REWRITE_ADD_AAC_CONDITION_AND_LURROW_RULE", "PTF", 'B', kMorval},
              });
  // Rows follow value index, not enum number. Numbers 2, 8 and 22 are reserved, so from the third
  // row on the two no longer agree.
  ExpectSteps(PolicyCheckName_descriptor(),
              {
                  {"CHECK_UNSPECIFIED", "", '-', kMorval},
                  {"CHECK_DENY_EUC_PRESENTER_ADMIN", "P", 'A', kMorval},
                  {"CHECK_REQUIRE_ORDER_INDEPENDENT_BINDINGS", "PTF", ' ', kMorval},
                  {"CHECK_DENY_UNPRIVILEGED_USER_NARROW_BINDING", "P", 'A', kMorval},
                  {"CHECK_LANGUAGE_SUPPORT", "PTF", 'B', kMorval},
                  {"CHECK_EXCLUDE_INSECURE_USERS_CONDITION", "PTF", 'B', kMorval},
                  {"CHECK_ADMIN_ACCESS_CONTROLS", "PTF", 'B', kMorval},
                  {"CHECK_CONFLICTING_LURROW_LOGGING_BEHAVIORS", "PTF", 'B', kMorval},
                  {"CHECK_NO_HTTP_HANDLERS_FIELD", "PTF", 'C', kMorval},
                  {"CHECK_NO_OAUTH_IN_BINDINGS", "PTF", 'C', kMorval},
                  {"CHECK_CORP_GROUPS_HTTPSP_ONLY", "PTF", 'B', kMorval},
                  {"CHECK_REQUIRE_DG_ANNOTATIONS", "", ' ', kMorval},
                  {"CHECK_CORP_GROUPS_ALLOWED_BINDINGS_ONLY", "PTF", 'B', kMorval},
                  {"CHECK_NO_LOCAL_ACLS", "PTF", 'C', PolicyProcessingMetadata::HALDEN_LABS},
                  {"CHECK_NO_RILLET_APPLICATION_AUTHORIZATION", "PTF", ' ', kMorval},
                  {"CHECK_HTTPSP_AUDIT_ONLY_ENABLE_OR_DISABLE", "PTF", 'B', kMorval},
                  {"CHECK_NO_EXCLUDE_PEER_USER_CONDITION", "PTF", 'C', kMorval},
                  {"CHECK_REQUIRE_RPC_SERVICES_FIELD", "PTF", 'C', kMorval},
                  {"CHECK_HTTPSP_MEETING_CORP_WEB_MANDATORY_CONTROL", "", ' ', kMorval},
                  {"CHECK_NO_OVERLAPPING_HUMAN_PROD_BINDINGS", "", ' ', kMorval},
                  {"CHECK_NO_ALL_NORMAL_USERS_IN_SYSTEM_ROLE", "PTF", 'B', kMorval},
              });
  // The approver is read as set only where the catalogue names one.
  const auto& deny_admin =
      PolicyCheckName_descriptor()->value(1)->options().GetExtension(policy_processing_metadata);
  // value(1) is the second declared check. ExpectSteps compares the getter's result and cannot
  // tell an unset approver from one set to the default; this presence check can.
  EXPECT_FALSE(deny_admin.has_exemption_bug_approver());
  // The path is spelled out once in full here, so the rule that ExpectSteps uses to build it from
  // the name is checked against a literal.
  EXPECT_EQ(deny_admin.user_configuration_restrictions(0).requires_exemption_in_file(),
            "configs/security/rpcsp/exemptions/check_deny_euc_presenter_admin.textproto");
}

}  // namespace
}  // namespace rpcsp
