// The data-access scope schemas: the standard token scope's declarations and
// bytes, the authorized-scope enumeration with its options, and the condition
// that keeps unnamed scopes.
#include <set>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include "identity/accesscontrol/proto/data_access_scopes.pb.h"
#include "java/com/velmor/protobuf/contrib/j2cl/options/js_enum.pb.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "security/context/proto/policy/dataaccessscope_condition.pb.h"
#include "security/context/proto/policy/dataaccessscope_condition_schema.h"
#include "security/context/proto/policy/policy_testing.h"
#include "security/data_access/proto/standard_dat_scope.pb.h"
#include "security/data_access/proto/standard_dat_scope_schema.h"

namespace security::context {
namespace {

using data_access::DataScopeProto;
using data_access::StandardDatScopeProto;
using data_access::UserDataScopeProto;
using google::protobuf::DescriptorPool;
namespace wt = security::wire_testing;

// Registered paths of the enumeration file and the condition file. The first also appears as the
// condition file's sole expected import, so both uses must stay in step.
constexpr char kScopesFile[] = "identity/accesscontrol/proto/data_access_scopes.proto";
constexpr char kConditionFile[] = "security/context/proto/policy/dataaccessscope_condition.proto";

TEST(DataAccessScopeSchemaTest, RegisteredWithImportsAndOptions) {
  // Registering the condition brings in the scope enumeration through its import. The standard
  // token scope is not one of its imports and is registered by its own call.
  InitDataAccessScopeConditionSchema();
  data_access::InitStandardDatScopeSchema();
  const auto* pool = DescriptorPool::generated_pool();
  const auto* scopes = pool->FindFileByName(kScopesFile);
  const auto* condition = pool->FindFileByName(kConditionFile);
  ASSERT_NE(scopes, nullptr);
  ASSERT_NE(condition, nullptr);
  ASSERT_NE(pool->FindFileByName("security/data_access/proto/standard_dat_scope.proto"), nullptr);
  EXPECT_EQ(policy_testing::Imports(scopes),
            (std::vector<std::string>{"java/com/velmor/protobuf/contrib/j2cl/options/js_enum.proto",
                                      "logs/proto/logs_annotations/logs_annotations.proto"}));
  EXPECT_EQ(policy_testing::Imports(condition), std::vector<std::string>{kScopesFile});
  EXPECT_TRUE(scopes->options().GetExtension(logs_proto::file_not_used_for_logging_except_enums));
  // Unlike the presence checks possible with HasExtension, this accepts both an absent option and
  // an explicit false.
  EXPECT_FALSE(condition->options().GetExtension(logs_proto::file_not_used_for_logging_except_enums));

  const auto* scope = identity_accesscontrol::DataAccessScope_descriptor();
  EXPECT_EQ(pool->FindEnumTypeByName("identity_accesscontrol.DataAccessScope"), scope);
  EXPECT_TRUE(scope->options().GetExtension(protobuf::contrib::j2cl::options::generate_js_enum));
  EXPECT_FALSE(data_access::ProdUserType_descriptor()->options().GetExtension(
      protobuf::contrib::j2cl::options::generate_js_enum));
  EXPECT_EQ(scope->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);  // open

  // Adding or removing a scope changes this total, and the counts and limits below have to be
  // updated with it. It is asserted first because the lines that follow index into the value list.
  ASSERT_EQ(scope->value_count(), 2494);
  EXPECT_EQ(scope->value(0)->name(), "DATA_ACCESS_SCOPE_UNSPECIFIED");
  EXPECT_EQ(scope->value(0)->number(), 0);
  std::set<int> numbers;
  int api = 0;
  // The loop starts at 1 to leave out the unspecified value, whose number 0 would otherwise become
  // the minimum.
  for (int i = 1; i < scope->value_count(); ++i) {
    numbers.insert(scope->value(i)->number());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Its boolean result adds 0 or 1 to the count.
    api += scope->value(i)->name().rfind("API_", 0) == 0;
  }
  // A set drops duplicates, so 2493 distinct numbers from 2494 values less the skipped one means
  // no two names share a number. The set is also sorted, so its first and last elements are the
  // smallest and largest numbers.
  EXPECT_EQ(numbers.size(), 2493u);  // no alias
  EXPECT_EQ(*numbers.begin(), 200);
  EXPECT_EQ(*numbers.rbegin(), 223301);
  EXPECT_EQ(api, 2486);
}

TEST(DataAccessScopeSchemaTest, StandardScopeDeclarations) {
  EXPECT_EQ(wt::DeclaredNumbers(StandardDatScopeProto::descriptor()), (std::vector<int>{5, 1, 2, 3, 4}));
  // Field 5 is declared first despite its number, and it is packed, which decides the byte form
  // checked in the bytes test.
  EXPECT_TRUE(StandardDatScopeProto::descriptor()->FindFieldByNumber(5)->is_packed());
  const auto* user = UserDataScopeProto::descriptor();
  EXPECT_EQ(wt::DeclaredNumbers(user), (std::vector<int>{1, 6, 2, 3, 4}));
  EXPECT_EQ(wt::ReservedNumbers(user), std::vector<int>{5});
  for (int i = 0; i < user->field_count(); ++i) {
    const int n = user->field(i)->number();
    // The equality requires deprecation on 6, 3 and 4 and forbids it on the remaining fields, 1
    // and 2.
    EXPECT_EQ(user->field(i)->options().deprecated(), n == 6 || n == 3 || n == 4) << n;
  }
  EXPECT_EQ(wt::DeclaredNumbers(DataScopeProto::descriptor()), (std::vector<int>{1, 5, 6, 7}));
  // No one-of is declared here, so setting one field of DocumentIdProto does not clear another.
  EXPECT_EQ(data_access::DocumentIdProto::descriptor()->oneof_decl_count(), 0);
  // A proto2 enum is closed, so an undeclared user type ends up in the unknown fields. The scope
  // enumeration above is proto3 and behaves the opposite way.
  EXPECT_EQ(data_access::ProdUserType_descriptor()->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  for (const auto* field : {user->FindFieldByName("all_principals_allowed"), user->FindFieldByName("all_data_scopes_allowed"),
                            DataScopeProto::descriptor()->FindFieldByName("all_document_ids_allowed")}) {
    // A boolean without a declared default also reads false, so this checks that the default is
    // spelled out in the schema and not merely implied.
    EXPECT_TRUE(field->has_default_value()) << field->name();
    EXPECT_FALSE(field->default_value_bool()) << field->name();
  }
  // Retired fields stay declared instead of being reserved. Their JSON names are in capitals
  // without the underscore, while the C++ accessor for the first is set_obsolete_2.
  const struct {
    const google::protobuf::Descriptor* type;
    int number;
    const char* json;
  } kRetired[] = {{StandardDatScopeProto::descriptor(), 2, "OBSOLETE2"},
                  {StandardDatScopeProto::descriptor(), 3, "OBSOLETE3"},
                  {StandardDatScopeProto::descriptor(), 4, "OBSOLETE4"},
                  {DataScopeProto::descriptor(), 7, "OBSOLETE7"}};
  for (const auto& r : kRetired) EXPECT_EQ(r.type->FindFieldByNumber(r.number)->json_name(), r.json);
}

TEST(DataAccessScopeSchemaTest, StandardScopeBytes) {
  StandardDatScopeProto codes;
  codes.add_api_scope_code(5);
  codes.add_api_scope_code(7);
  UserDataScopeProto none_allowed;
  // An explicit false is present and costs the bytes 10 00. An unset field also reads false but
  // writes nothing, as the absent message below shows.
  none_allowed.set_all_principals_allowed(false);
  StandardDatScopeProto retired;
  retired.set_obsolete_2("x");
  wt::ExpectEncodings({
      {"scope codes, packed", codes, "2A 02 05 07"},
      {"all principals false", none_allowed, "10 00"},
      {"retired bytes", retired, "12 01 78"},
  });
  // Two separately tagged values are accepted for the packed field and come back as one block: 2A
  // is field 5 length-delimited, 02 is the byte count, then 05 and 07.
  EXPECT_EQ(wt::RoundTrip<StandardDatScopeProto>("28 05 28 07"), "2A 02 05 07");
  UserDataScopeProto absent;
  EXPECT_FALSE(absent.all_principals_allowed());
  EXPECT_EQ(wt::Encode(absent), "");
  // The tags 12, 1A and 22 are fields 2, 3 and 4, each holding the one-byte text "x". Data stored
  // under a retired field must survive a read and a write.
  for (const char* hex : {"12 01 78", "1A 01 78", "22 01 78"}) {
    EXPECT_EQ(wt::RoundTrip<StandardDatScopeProto>(hex), hex);
  }
  EXPECT_EQ(wt::RoundTrip<DataScopeProto>("3A 01 78"), "3A 01 78");

  // prod_user_type 3 names no user type: kept among the unknown fields.
  UserDataScopeProto odd;
  // 30 is field 6 as a varint. The field is deprecated, so it is inspected through its descriptor
  // rather than through its accessor.
  ASSERT_TRUE(wt::ParsePartial("30 03", odd));
  const auto* type_field = UserDataScopeProto::descriptor()->FindFieldByName("prod_user_type");
  EXPECT_FALSE(odd.GetReflection()->HasField(odd, type_field));
  // Reading the unset enum gives its default number. The 3 from the wire is not visible here, only
  // in the unknown fields.
  EXPECT_EQ(odd.GetReflection()->GetEnumValue(odd, type_field), data_access::USER_TYPE_UNSPECIFIED);
  EXPECT_EQ(odd.GetReflection()->GetUnknownFields(odd).field_count(), 1);
  EXPECT_EQ(wt::Encode(odd), "30 03");
}

TEST(DataAccessScopeSchemaTest, ConditionKeepsUnnamedScopes) {
  DataAccessScopeCondition packed;
  // 0A 01 01 is field 1 packed with the single value 1, and the smallest named scope above 0 is
  // 200. Since the enum is open, the 1 stays in the list itself and the unknown fields stay empty,
  // so code walking the list must expect scopes without a name.
  ASSERT_TRUE(wt::ParsePartial("0A 01 01", packed));
  ASSERT_EQ(packed.accepted_authorized_scopes_size(), 1);
  EXPECT_EQ(packed.accepted_authorized_scopes(0), 1);
  EXPECT_EQ(packed.GetReflection()->GetUnknownFields(packed).field_count(), 0);
  EXPECT_EQ(wt::Encode(packed), "0A 01 01");
  // The unpacked form of the same value is accepted too, and is rewritten as packed.
  EXPECT_EQ(wt::RoundTrip<DataAccessScopeCondition>("08 01"), "0A 01 01");
  EXPECT_TRUE(DataAccessScopeCondition::descriptor()->field(0)->is_packed());

  // The message still holds the unnamed 1 from the parse above, so the text shows both cases in
  // order: a bare number where there is no name, and the name where there is one.
  packed.add_accepted_authorized_scopes(identity_accesscontrol::INTERNAL_AUDIT_READER);
  std::string text;
  google::protobuf::TextFormat::PrintToString(packed, &text);
  EXPECT_EQ(text, "accepted_authorized_scopes: 1\naccepted_authorized_scopes: INTERNAL_AUDIT_READER\n");
}

}  // namespace
}  // namespace security::context
