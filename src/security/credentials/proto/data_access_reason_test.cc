// The data-access reasons with their options, the token logging records and
// the standard token scope: every member's validator, justification types
// and prefixes read through the descriptor, and the formats' edge cases.
#include <gtest/gtest.h>

#include <optional>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <re2/re2.h>

#include "net/proto2/bridge/proto/message_set.pb.h"
#include "security/credentials/proto/authenticator.pb.h"
#include "security/credentials/proto/authenticator_schema.h"
#include "security/credentials/proto/justification.pb.h"
#include "security/credentials/proto/wire_testing.h"
#include "security/data_access/proto/standard_dat_scope.pb.h"

namespace security::credentials {
namespace {

namespace wt = wire_testing;
using google::protobuf::FieldDescriptor;
using J = Justifications;

// Compares the DataAccessReason descriptor, field by field, with a table of expected options, then
// applies the validators read from those options to sample values. The helpers form a chain: a
// member name leads to its field, the field to its validator, and the validator to a pass or fail
// for an integer or a string. The token logging tests then cover required and defaulted fields,
// MessageSet transport and declaration order, and end with a scope extension defined in another
// package.
const FieldDescriptor* Member(const char* name) {
  const FieldDescriptor* f = DataAccessReason::descriptor()->FindFieldByName(name);
  EXPECT_NE(f, nullptr) << name;
  return f;
}

// The reference points into the options held by the field's descriptor, so callers need not copy
// it. The name must be a real member, because the result of Member() is dereferenced at once.
const DataAccessReasonFormatValidator& ValidatorOf(const char* member) {
  return Member(member)->options().GetExtension(reason_format_validator);
}

// An integer passes when it lies within each present bound.
bool IntPasses(const char* member, int64_t value) {
  // The bounds are messages with their own presence, so a bound of 0 differs from no bound at all.
  // Both bounds are inclusive: with a minimum of 100000, the value 100000 passes and 99999 does
  // not.
  const DataAccessReasonFormatValidator& v = ValidatorOf(member);
  if (v.has_min_value() && value < v.min_value().value()) return false;
  if (v.has_max_value() && value > v.max_value().value()) return false;
  return true;
}

// A string passes when the expression matches anywhere in it.
bool StringPasses(const char* member, const std::string& value) {
  // Since the search is unanchored, only `^` and `$` inside the expression tie it to the ends of
  // the value. The expression is compiled again on each call.
  const RE2 re(ValidatorOf(member).regex());
  // A bad expression is reported with the member's name but does not stop the test; RE2 then
  // matches nothing, so the value is rejected.
  EXPECT_TRUE(re.ok()) << member;
  return RE2::PartialMatch(value, re);
}

TEST(DataAccessReasonTest, EveryMemberWithItsOptions) {
  InitAuthenticatorSchema();
  // A non-null regex marks a string member and selects which half of the checks runs. An empty
  // optional means that the bound must be absent from the schema, not that it is zero. A null
  // first_prefix leaves only the number of prefixes checked, not their text.
  struct Row {
    int number;
    const char* name;
    const char* type;
    bool deprecated;
    const char* regex;  // string members
    std::optional<int64_t> min, max;  // integer members
    std::vector<int> types;
    int prefixes;
    const char* first_prefix;  // the named ones
  };
  // Rows follow the order in which the schema declares its members, because row i is compared with
  // field(i). The numbers are therefore not sorted: 43 comes between 27 and 28. A new member needs
  // its row at the matching position and both uses of 51 below raised.
  const Row kRows[] = {
      {3, "manual_reason", "string", false, R"(^[\s\S]*$)", {}, {}, {J::MANUAL_STRING}, 0, nullptr},
      {11, "auto_generated_reason", "string", false, R"(^[\s\S]*$)", {}, {}, {}, 0, nullptr},
      {26, "external_reason", "string", false, R"(^[\s\S]*$)", {}, {}, {}, 0, nullptr},
      {1, "kesvane_id", "int64", false, nullptr, 0, {}, {J::BUG_ID, J::STRUCTURED_JUSTIFICATION}, 2, nullptr},
      {2, "belcor_id", "int64", true, nullptr, 1, -1, {J::STRUCTURED_JUSTIFICATION}, 0, nullptr},
      {4, "abuse_review_id", "string", false, R"(^(?:/[^/ ]+){3,}$|^(?:I0x[0-9a-f]+(_FROZEN)?)$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 0, nullptr},
      {5, "feedback_id", "int64", false, nullptr, 0, {}, {J::STRUCTURED_JUSTIFICATION}, 1, "feedback"},
      {6, "ravolt_id", "int64", true, nullptr, 0, {}, {J::STRUCTURED_JUSTIFICATION}, 2, nullptr},
      {7, "plinder_id", "int64", false, nullptr, 0, {}, {J::STRUCTURED_JUSTIFICATION}, 5, nullptr},
      {8, "mordane_id", "int64", true, nullptr, 0, {}, {J::STRUCTURED_JUSTIFICATION}, 1, nullptr},
      {23, "salesforce_id", "string", false, R"(^[A-Za-z0-9]{15}(?:[A-Za-z0-9]{3})?$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 0, nullptr},
      {9, "cases_id", "string", false, R"(^\d-\d{13}$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 1, "cases"},
      {10, "enterprise_pin", "string", false, R"(^[\d]{6}$|^[\d]{8}$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 1, "epin"},
      {12, "brunnick_incident_id", "string", true, R"(^\d+$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 0, nullptr},
      {13, "tessock_matter_id", "int32", false, nullptr, 1, {}, {J::STRUCTURED_JUSTIFICATION}, 1, nullptr},
      {14, "drask_id", "int64", false, nullptr, 1, {}, {J::STRUCTURED_JUSTIFICATION}, 1, nullptr},
      {15, "vantry_id", "string", false, R"(^o/(e/)?[A-Za-z0-9-._]+$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 2, nullptr},
      {16, "payment_fraud_review_id", "int64", false, nullptr, 0, {}, {J::STRUCTURED_JUSTIFICATION}, 0, nullptr},
      {17, "kettick_id", "int64", false, nullptr, 0, {}, {J::STRUCTURED_JUSTIFICATION}, 1, nullptr},
      {18, "payments_review_id", "string", false, R"(^\d+$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 0, nullptr},
      {19, "quenby_flows_id", "string", false, R"(^[A-Z0-9]{26}$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 0, nullptr},
      {20, "quenby_admin_review_id", "string", false, R"(^[1-9][0-9]{0,18}$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 0, nullptr},
      {21, "break_glass", "string", false, R"(^[\s\S]*$)", {}, {}, {J::BREAK_GLASS}, 0, nullptr},
      {22, "tamsil_task_id", "string", false, R"(^[A-Z]{2}(?:\.[^.]*){6,}$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 0, nullptr},
      {24, "shopping_ticket_id", "string", false, R"(^([A-Z0-9]{3}-){2,3}[A-Z0-9]{3}$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 0, nullptr},
      {25, "glendry_ticket_id", "string", false, R"(^[a-z0-9-]{1,36}$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 1, nullptr},
      {27, "sternvale_support_id", "string", false, R"(^([1-9][0-9]{2,}-)([1-9][0-9]{14,}))", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 0, nullptr},
      {43, "sternvale_event_id", "string", false, R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}-[A-Za-z0-9]{2}-[A-Za-z0-9]{2}$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 0, nullptr},
      {28, "hadrel_case_number", "int64", false, nullptr, 0, 99999999, {J::STRUCTURED_JUSTIFICATION}, 1, nullptr},
      {34, "hadrel_quality_review_id", "string", false, R"(^(aFm|aFe|aEO)[A-Za-z0-9]{15}$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 0, nullptr},
      {35, "hadrel_privacy_review_id", "int64", false, nullptr, 0, 999999, {J::STRUCTURED_JUSTIFICATION}, 0, nullptr},
      {29, "legal_removals_case_id", "string", true, R"(^[A-Za-z0-9]{18}$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 0, nullptr},
      {30, "ambrel_id", "int64", false, nullptr, 0, {}, {J::STRUCTURED_JUSTIFICATION}, 2, nullptr},
      {31, "nolvet_id", "string", false, R"(^i_[A-Za-z0-9]+)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 1, nullptr},
      {32, "quenby_admin_review_packet_id", "string", false, R"(^[1-9][0-9]{0,19}$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 0, nullptr},
      {33, "verification_ticket_id", "string", false, R"(^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 0, nullptr},
      {36, "wistel_id", "string", false, R"(^([a-z][a-z0-9\-]*)/([0-9]{1,9})$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 1, nullptr},
      {37, "pendrak_task_id", "string", false, R"(^([a-f0-9]+)$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 1, nullptr},
      {38, "dunnery_id", "int64", false, nullptr, 0, 99999999, {J::STRUCTURED_JUSTIFICATION}, 1, nullptr},
      {39, "norvak_reason", "string", false, R"(^(?s:.)*/(?s:.)*$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 0, nullptr},
      {40, "tarvish_session_id", "string", false, R"(^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 1, nullptr},
      {41, "mivvel_task_id", "string", false, R"(^[A-Za-z0-9]{17}$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 1, nullptr},
      {42, "graddon_id", "int64", false, nullptr, 100000, 99999999, {J::STRUCTURED_JUSTIFICATION}, 1, nullptr},
      {44, "jastrom_ticket_id", "string", false, R"(^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 1, nullptr},
      {45, "yarrin_id", "int64", false, nullptr, 0, {}, {J::STRUCTURED_JUSTIFICATION}, 1, nullptr},
      {46, "connect_rescue_id", "string", false, R"(^([0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}|[a-zA-Z0-9]{13})$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 1, "rescue"},
      {47, "sollet_sample_id", "string", false, R"(^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 1, nullptr},
      {48, "connect_engagements_project_id", "string", false, R"(^(?:JTP|JTP-|JTP-PR-|JTP-SR-|SR-|DGP-|PR-|PE-|ENB-)[A-Za-z0-9]+$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 1, "engagements"},
      {49, "brevand_task_id", "string", false, R"(^[A-Za-z0-9_-]{5,}$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 0, nullptr},
      {50, "korrit_id", "string", false, R"(^[a-zA-Z0-9_-]+:[0-9]+$)", {}, {}, {J::STRUCTURED_JUSTIFICATION}, 1, nullptr},
      {51, "sprinklr_case_id", "int64", false, nullptr, 0, {}, {J::STRUCTURED_JUSTIFICATION}, 1, nullptr},

  };
  const auto* reason = DataAccessReason::descriptor();
  // Fatal, because the loop below indexes the descriptor and the table with the same counter and
  // needs 51 fields to be there.
  ASSERT_EQ(reason->field_count(), 51);
  ASSERT_EQ(reason->oneof_decl_count(), 1);
  EXPECT_EQ(reason->oneof_decl(0)->name(), "reason");
  for (int i = 0; i < 51; ++i) {
    const Row& row = kRows[i];
    SCOPED_TRACE(row.name);
    const FieldDescriptor* f = reason->field(i);
    EXPECT_EQ(f->number(), row.number);
    EXPECT_EQ(f->name(), row.name);
    // The std::string makes this a comparison of text, whatever string type the left side has, and
    // not of two pointers.
    EXPECT_EQ(f->type_name(), std::string(row.type));
    EXPECT_EQ(f->containing_oneof(), reason->oneof_decl(0));
    EXPECT_EQ(f->options().deprecated(), row.deprecated);
    // Presence has to be asked for explicitly: GetExtension on an option that is not set returns a
    // default validator, whose empty regex and missing bounds could look like real content.
    ASSERT_TRUE(f->options().HasExtension(reason_format_validator));
    const DataAccessReasonFormatValidator& v = f->options().GetExtension(reason_format_validator);
    EXPECT_NE(v.description(), "");
    // A validator uses one form or the other: a string member has an expression and no bounds, an
    // integer member has an empty expression and whatever bounds its row lists.
    if (row.regex != nullptr) {
      EXPECT_EQ(f->cpp_type(), FieldDescriptor::CPPTYPE_STRING);
      EXPECT_EQ(v.regex(), row.regex);
      // Compiles the expression as well as comparing its text, so one that matches the table but
      // that RE2 cannot parse still fails.
      EXPECT_TRUE(RE2(v.regex()).ok()) << v.regex();
      EXPECT_FALSE(v.has_min_value());
      EXPECT_FALSE(v.has_max_value());
    } else {
      EXPECT_NE(f->cpp_type(), FieldDescriptor::CPPTYPE_STRING);
      EXPECT_EQ(v.regex(), "");
      EXPECT_EQ(v.has_min_value(), row.min.has_value());
      // An absent bound also reads as 0, hence value_or(0); the presence check beside it tells the
      // cases apart. kesvane_id has minimum 0 present and maximum absent, and both values read as
      // 0.
      EXPECT_EQ(v.min_value().value(), row.min.value_or(0));
      EXPECT_EQ(v.has_max_value(), row.max.has_value());
      EXPECT_EQ(v.max_value().value(), row.max.value_or(0));
    }
    std::vector<int> types;
    for (int t = 0; t < f->options().ExtensionSize(justification_types); ++t) {
      // A repeated extension is read by index. Order counts in the comparison: kesvane_id must
      // list BUG_ID before STRUCTURED_JUSTIFICATION.
      types.push_back(f->options().GetExtension(justification_types, t));
    }
    EXPECT_EQ(types, row.types);
    EXPECT_EQ(f->options().ExtensionSize(reason_slash_prefixes), row.prefixes);
    if (row.first_prefix != nullptr) {
      // Reading index 0 relies on the prefix list not being empty; each row that names a first
      // prefix also expects a count of 1.
      EXPECT_EQ(f->options().GetExtension(reason_slash_prefixes, 0), row.first_prefix);
    }
  }
}

TEST(DataAccessReasonTest, FormatsAcceptAndRejectAsTheirKindsExpect) {
  const struct {
    const char* member;
    int64_t value;
    // Most values sit on or next to a bound. belcor_id has minimum 1 and maximum -1, an empty
    // range: 0 fails the minimum and 5 fails the maximum, so no integer passes.
    bool passes;
  } kInts[] = {
      {"kesvane_id", 0, true},          {"kesvane_id", -1, false},       {"tessock_matter_id", 0, false},
      {"drask_id", 0, false},           {"belcor_id", 0, false},         {"belcor_id", 5, false},
      {"graddon_id", 99999, false},     {"graddon_id", 100000, true},    {"hadrel_case_number", 100000000, false},
      {"hadrel_case_number", 99999999, true},
  };
  for (const auto& c : kInts) EXPECT_EQ(IntPasses(c.member, c.value), c.passes) << c.member << " " << c.value;
  const struct {
    const char* member;
    const char* value;
    bool passes;
  } kStrings[] = {
      {"nolvet_id", "i_abc-x", true},
      {"enterprise_pin", "1234567", false},
      {"enterprise_pin", "12345678", true},
      {"sternvale_support_id", "123-123456789012345xyz", true},
      {"sternvale_support_id", "12-123456789012345", false},
      {"manual_reason", "", true},
      {"auto_generated_reason", "", true},
      {"external_reason", "", true},
      {"break_glass", "", true},
      {"manual_reason", "line one\nline two / \u00e9", true},
      {"break_glass", "any text at all", true},
  };
  for (const auto& c : kStrings) EXPECT_EQ(StringPasses(c.member, c.value), c.passes) << c.member << " " << c.value;
}

TEST(DataAccessReasonTest, SettingAMemberReplacesTheOther) {
  DataAccessReason reason;
  reason.set_kesvane_id(3);
  // The members share one oneof, so the second setter drops the integer, and reason_case() names
  // the last member set.
  reason.set_manual_reason("why");
  EXPECT_FALSE(reason.has_kesvane_id());
  EXPECT_EQ(reason.reason_case(), DataAccessReason::kManualReason);
}

TEST(TokenLoggingTest, LoggingParams) {
  DataAccessTokenLoggingParams params;
  EXPECT_FALSE(params.IsInitialized());
  EXPECT_EQ(params.InitializationErrorString(), "requester");
  // `usage` is deprecated: read through the reflection view.
  const FieldDescriptor* usage = DataAccessTokenLoggingParams::descriptor()->FindFieldByName("usage");
  EXPECT_FALSE(params.GetReflection()->HasField(params, usage));
  // Usage has no value 0; its numbers start at 1. An unset field therefore reads as UNSPECIFIED =
  // 1, and code must not take 0 to mean "not set".
  EXPECT_EQ(params.GetReflection()->GetEnumValue(params, usage), 1);
  EXPECT_EQ(params.GetReflection()->GetEnumValue(params, usage), DataAccessTokenLoggingParams::UNSPECIFIED);
  EXPECT_EQ(RequesterCredential().dat_usage(), DataAccessTokenLoggingParams::UNSPECIFIED);

  // Creating the submessage is enough to satisfy the required field. The later IsInitialized()
  // call also looks inside it, so an empty requester must itself be complete.
  params.mutable_requester();
  params.set_policy_id(1);
  EXPECT_TRUE(params.IsInitialized());
  // 1A 00 is field 3, the requester, present with length zero. 4D is field 9 as fixed32, and its
  // value 1 follows as four little-endian bytes. Fields are written by number, not in the order
  // they were set.
  EXPECT_EQ(wt::Encode(params), "1A 00 4D 01 00 00 00");

  // 10 introduces the type id, and D5 AC DE 07 is the varint for 16225877, the extension number
  // checked at the end of this test. 1A 02 is the two-byte payload, which holds only the empty
  // requester, 1A 00.
  constexpr char kInSet[] = "0B 10 D5 AC DE 07 1A 02 1A 00 0C";
  proto2::bridge::MessageSet set;
  set.MutableExtension(DataAccessTokenLoggingParams::message_set_extension)->mutable_requester();
  EXPECT_EQ(wt::Encode(set), kInSet);
  proto2::bridge::MessageSet back;
  ASSERT_TRUE(back.ParseFromString(wt::Bytes(kInSet)));
  ASSERT_TRUE(back.HasExtension(DataAccessTokenLoggingParams::message_set_extension));
  // An empty submessage still counts as present after the trip, which is what keeps the required
  // field satisfied when the set is parsed.
  EXPECT_TRUE(back.GetExtension(DataAccessTokenLoggingParams::message_set_extension).has_requester());
  // The extension is declared inside the message, so the message name is part of its full name.
  EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()
                ->FindExtensionByName("security.credentials.DataAccessTokenLoggingParams.message_set_extension")
                ->number(),
            16225877);
}

TEST(TokenLoggingTest, DeclarationOrdersAndReservedNumbers) {
  EXPECT_EQ(wt::DeclaredNumbers(DataAccessTokenLoggingParams::descriptor()),
            (std::vector<int>{3, 1, 2, 4, 12, 6, 8, 9, 11}));
  // Together with the nine declared numbers, 5, 7 and 10 fill 1 to 12 without a gap, so a new
  // field has to start at 13 or above.
  EXPECT_EQ(wt::ReservedNumbers(DataAccessTokenLoggingParams::descriptor()), (std::vector<int>{5, 7, 10}));
  const auto* params = DataAccessTokenLoggingParams::descriptor();
  EXPECT_TRUE(params->FindFieldByName("requester")->is_required());
  EXPECT_TRUE(params->FindFieldByName("usage")->options().deprecated());
  // Fixed32 and varint use different wire types, so changing either of these fields to uint32
  // would alter its tag and the bytes pinned in the test above.
  EXPECT_EQ(params->FindFieldByName("policy_id")->type(), FieldDescriptor::TYPE_FIXED32);
  EXPECT_EQ(params->FindFieldByName("encoded_server_build_label")->type(), FieldDescriptor::TYPE_FIXED32);
  const auto* usage = DataAccessTokenLoggingParams::Usage_descriptor();
  // Values are compared as declared, with 7 ahead of 6. UNSPECIFIED comes first, and in proto2 the
  // first value is the default of a field that declares none.
  EXPECT_EQ(wt::DeclaredNumbers(usage), (std::vector<int>{1, 2, 3, 4, 5, 7, 6, 8}));
  for (int i = 0; i < usage->value_count(); ++i) {
    const int n = usage->value(i)->number();
    // Checks both directions: 2, 4 and 7 must carry the deprecated option, and the other values
    // must not.
    EXPECT_EQ(usage->value(i)->options().deprecated(), n == 2 || n == 4 || n == 7) << n;
  }
  EXPECT_EQ(wt::DeclaredNumbers(LoggableDataAccessTokenProto::descriptor()),
            (std::vector<int>{2, 3, 7, 4, 5, 6, 9, 8, 10, 11, 1}));
  EXPECT_EQ(LoggableDataAccessTokenProto().usage(), DataAccessTokenLoggingParams::UNSPECIFIED);
}

TEST(TokenLoggingTest, StandardScopeExtendsTheTokenScope) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("security/data_access/proto/standard_dat_scope.proto");
  ASSERT_NE(file, nullptr);
  // Top-level declarations only; nested messages and enums are not part of these counts.
  EXPECT_EQ(file->message_type_count(), 4);
  EXPECT_EQ(file->enum_type_count(), 1);
  const auto* ext = pool->FindExtensionByName("security.data_access.StandardDatScopeProto.dat_scope_extension");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->number(), 17199386);
  // Pointer equality is enough, because a type has a single descriptor within the pool.
  EXPECT_EQ(ext->containing_type(), DataAccessTokenScope::descriptor());
  EXPECT_EQ(wt::DeclaredNumbers(data_access::StandardDatScopeProto::descriptor()), (std::vector<int>{5, 1, 2, 3, 4}));

  // D2 91 CE 41 is the tag: 17199386 shifted left by three, plus wire type 2. The next 04 is the
  // length of the extension. 2A 02 05 07 is field 5 as one packed run holding 5 and 7; unpacked,
  // it would be 28 05 28 07.
  constexpr char kBytes[] = "D2 91 CE 41 04 2A 02 05 07";
  DataAccessTokenScope scope;
  auto* standard = scope.MutableExtension(data_access::StandardDatScopeProto::dat_scope_extension);
  standard->add_api_scope_code(5);
  standard->add_api_scope_code(7);
  EXPECT_EQ(wt::Encode(scope), kBytes);
  DataAccessTokenScope back;
  ASSERT_TRUE(back.ParseFromString(wt::Bytes(kBytes)));
  const auto& typed = back.GetExtension(data_access::StandardDatScopeProto::dat_scope_extension);
  EXPECT_EQ(std::vector<int>(typed.api_scope_code().begin(), typed.api_scope_code().end()), (std::vector<int>{5, 7}));
  // An extension that the parser did not recognize would end up among the unknown fields, so a
  // count of zero shows that the whole input was decoded as typed data.
  EXPECT_EQ(back.GetReflection()->GetUnknownFields(back).field_count(), 0);
}

}  // namespace
}  // namespace security::credentials
