// The credential conditions and the endpoint policy: registration,
// declarations, usage restrictions, closed enums and one-of behaviour.
// Deprecated fields and values are reached by number or through reflection.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "security/context/proto/policy/creds_condition.pb.h"
#include "security/context/proto/policy/creds_condition_schema.h"
#include "security/context/proto/policy/policy_testing.h"
#include "security/context/proto/policy/usage_restriction.pb.h"

namespace security::context {
namespace {

using google::protobuf::DescriptorPool;
namespace wt = security::wire_testing;

// The framework lists of the usage restrictions an option list carries, in
// order, each with a non-empty note.
std::vector<std::vector<int>> RestrictionFrameworks(const google::protobuf::RepeatedPtrField<UsageRestriction>& list) {
  std::vector<std::vector<int>> out;
  for (const auto& r : list) {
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
  int enums = 0;
  for (int i = 0; i < file->message_type_count(); ++i) enums += file->message_type(i)->enum_type_count();
  EXPECT_EQ(enums, 2);

  const auto* creds = CredsCondition::descriptor();
  EXPECT_EQ(wt::DeclaredNumbers(creds), (std::vector<int>{1, 2, 3, 4}));
  ASSERT_EQ(creds->oneof_decl_count(), 1);
  EXPECT_EQ(creds->oneof_decl(0)->name(), "condition");
  EXPECT_EQ(creds->oneof_decl(0)->field_count(), 4);
  for (int i = 0; i < creds->field_count(); ++i) {
    const auto& options = creds->field(i)->options();
    std::vector<std::vector<int>> expected;
    if (creds->field(i)->number() == 4) expected = {{0, 1, 2, 3, 4, 7, 5, 6}};
    EXPECT_EQ(RestrictionFrameworks(options.GetRepeatedExtension(field_usage_restrictions)), expected)
        << creds->field(i)->name();
  }

  const auto* trust = DeviceTrustLevelCondition::TrustLevel_descriptor();
  EXPECT_EQ(wt::DeclaredNumbers(trust), (std::vector<int>{0, 2, 5, 10, 20, 30, 35, 40, 50}));
  for (int i = 0; i < trust->value_count(); ++i) {
    EXPECT_EQ(trust->value(i)->options().deprecated(), trust->value(i)->number() >= 40) << trust->value(i)->name();
  }
  EXPECT_FALSE(OauthCondition::descriptor()->field(0)->is_packed());
}

TEST(CredsConditionSchemaTest, OneMemberClosedLevelsAndDefaultMode) {
  CredsCondition creds;
  creds.mutable_device_trust_level()->set_narv_origin_trusted(true);
  creds.mutable_oauth();
  EXPECT_EQ(creds.condition_case(), CredsCondition::kOauth);
  EXPECT_FALSE(creds.has_device_trust_level());
  EXPECT_EQ(&creds.device_trust_level(), &DeviceTrustLevelCondition::default_instance());

  DeviceTrustLevelCondition unset;
  EXPECT_EQ(unset.minimum(), DeviceTrustLevelCondition::INDETERMINATE);
  for (const char* hex : {"08 03", "08 01", "08 04"}) {
    SCOPED_TRACE(hex);
    DeviceTrustLevelCondition odd;
    ASSERT_TRUE(wt::ParsePartial(hex, odd));
    EXPECT_FALSE(odd.has_minimum());
    EXPECT_EQ(odd.GetReflection()->GetUnknownFields(odd).field_count(), 1);
    EXPECT_EQ(wt::Encode(odd), hex);
  }

  OauthCondition oauth;
  ASSERT_TRUE(wt::ParsePartial("08 05", oauth));
  EXPECT_EQ(std::vector<int>(oauth.allow_scopes().begin(), oauth.allow_scopes().end()), std::vector<int>{5});
  EXPECT_FALSE(oauth.has_mode());
  EXPECT_EQ(oauth.mode(), OauthCondition::ALLOW_ALL);
}

}  // namespace
}  // namespace security::context
