// The policy rollout configuration and the scoped rollout configuration:
// registration with their imports and options, read through the descriptor
// API, and encodings byte for byte (closed enums, wire types that do not
// match, explicit presence).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "privacy/data_governance/attributes/proto/attributes_testing.h"
#include "privacy/pattributes/public/proto/rollout_config_attributes.pb.h"
#include "privacy/pattributes/public/proto/rollout_config_attributes_schema.h"
#include "privacy/rollouts/proto/request_context_enforceable_mode_config.pb.h"
#include "privacy/rollouts/proto/rollout_config.pb.h"
#include "privacy/rollouts/proto/rollout_config_schema.h"
#include "security/credentials/proto/wire_testing.h"
#include "velmor/api/inclusion.pb.h"

namespace privacy::data_governance::attributes {
namespace {

namespace pr = ::ptoken::policy_rollouts;
using attributes_testing::Imports;
using attributes_testing::kAnnotationsScope;
using attributes_testing::kInclusionFile;
using google::protobuf::DescriptorPool;
using security::wire_testing::Bytes;
using security::wire_testing::DeclaredNumbers;
using security::wire_testing::Encode;

constexpr char kPolicyIdFile[] = "privacy/ptoken/public/proto/policies/policy_id.proto";
constexpr char kModeFile[] = "privacy/rollouts/proto/request_context_enforceable_mode_config.proto";
constexpr char kRolloutFile[] = "privacy/rollouts/proto/rollout_config.proto";

// The tests that look up files and messages by name in the generated pool call this first, so the
// lookups do not depend on another test having run.
void InitRollouts() { pgraph::attributes::InitRolloutConfigAttributesSchema(); }

// The numbers of the message's unknown fields, in order.
std::vector<int> UnknownNumbers(const google::protobuf::Message& m) {
  // The unknown fields are reached through reflection, so one helper serves every message type. A
  // number that arrives twice is listed twice, since field_count() counts records rather than
  // distinct numbers.
  const auto& unknown = m.GetReflection()->GetUnknownFields(m);
  std::vector<int> out;
  for (int i = 0; i < unknown.field_count(); ++i) out.push_back(unknown.field(i).number());
  return out;
}

TEST(RolloutSchemaTest, FilesRegisterOnceWithImportsAndInclusion) {
  InitRollouts();
  InitRollouts();  // a second init changes nothing
  const struct {
    const char* path;
    std::vector<std::string> imports;
    google::protobuf::FileDescriptor::Syntax syntax;
  } kFiles[] = {
      {kModeFile, {kInclusionFile, kPolicyIdFile}, google::protobuf::FileDescriptor::SYNTAX_PROTO2},
      {kRolloutFile,
       {kInclusionFile, "privacy/ptoken/public/client/integration_id.proto", kPolicyIdFile, kModeFile,
        "privacy/rollouts/proto/rollout_signal.proto"},
       google::protobuf::FileDescriptor::SYNTAX_PROTO2},
      {"privacy/pattributes/public/proto/rollout_config_attributes.proto",
       {kRolloutFile, kInclusionFile},
       google::protobuf::FileDescriptor::SYNTAX_PROTO2},
  };
  // Each row is checked against the descriptor of the registered file. The null check has to be an
  // ASSERT because the lines after it dereference the pointer.
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.path);
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(f.path);
    ASSERT_NE(file, nullptr);
    // The imports are compared as a list, so a reordered import fails just as a missing one does.
    EXPECT_EQ(Imports(file), f.imports);
    EXPECT_EQ(file->syntax(), f.syntax);
    const auto& scopes = file->options().GetExtension(::velmor::api::inclusion).scopes();
    EXPECT_EQ(std::vector<std::string>(scopes.begin(), scopes.end()), std::vector<std::string>{kAnnotationsScope});
  }
  const auto* pool = DescriptorPool::generated_pool();
  for (const char* name :
       {"ptoken.policy_rollouts.RolloutConfig",
        "pgraph.attributes.ScopedRolloutConfig", "ptoken.policy_rollouts.RequestContextEnforceableModeConfigs"}) {
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  }
  EXPECT_NE(pool->FindEnumTypeByName(
                "ptoken.policy_rollouts.RequestContextEnforceableModeConfig.RequestContextEnforceableMode"),
            nullptr);
  // Only top-level messages are counted here; a message nested in another would not change the 5.
  EXPECT_EQ(pr::RolloutConfig::descriptor()->file()->message_type_count(), 5);
}

TEST(RolloutSchemaTest, OptionsAndDeclarationOrder) {
  InitRollouts();
  const auto* modes = pr::RequestContextEnforceableModeConfig::RequestContextEnforceableMode_descriptor();
  for (int i = 0; i < modes->value_count(); ++i) {
    // The equality works both ways: EARLY_ENFORCEABLE must be deprecated, and a deprecated mark on
    // another value fails too.
    EXPECT_EQ(modes->value(i)->options().deprecated(), modes->value(i)->name() == "EARLY_ENFORCEABLE");
  }
  // These are numbers in the order of declaration, which is not ascending. Reordering the fields
  // in the schema breaks this check even though the wire format stays the same.
  EXPECT_EQ(DeclaredNumbers(pr::RolloutThresholds::descriptor()), (std::vector<int>{3, 6, 4, 5}));
  EXPECT_EQ(DeclaredNumbers(pr::RolloutConfig::descriptor()), (std::vector<int>{2, 1, 3, 4}));
  // Numbers 1 and 2 are unused in RolloutThresholds, yet the schema does not reserve them.
  EXPECT_EQ(pr::RolloutThresholds::descriptor()->reserved_range_count(), 0);
  EXPECT_EQ(pr::PerPolicyRolloutConfig::descriptor()->reserved_range_count(), 0);
  for (const char* field : {"per_policy_rollout_configs", "allow_enforcement_mode_downgrade"}) {
    EXPECT_TRUE(pgraph::attributes::ScopedRolloutConfig::descriptor()->FindFieldByName(field)->has_presence());
  }
}

TEST(RolloutSchemaTest, RolloutEncodings) {
  // policy_id: a record in one message, an enum in the other; the other wire
  // type goes to the unknown fields and the field stays absent.
  pr::RequestContextEnforceableModeConfig mode_config;
  mode_config.mutable_policy_id()->set_policy_id("x");
  // 0A is field 1 with wire type 2 (1 * 8 + 2), and 03 is the length of the nested record. Inside
  // it, 0A 01 78 is again field 1, one byte long, holding "x".
  EXPECT_EQ(Encode(mode_config), "0A 03 0A 01 78");
  pr::RequestContextEnforceableModeConfig varint_id;
  // 08 is field 1 as a varint, while this message declares field 1 as a record. Parsing still
  // succeeds, because a wire type mismatch is not a parse error.
  ASSERT_TRUE(varint_id.ParseFromString(Bytes("08 05")));
  EXPECT_FALSE(varint_id.has_policy_id());
  EXPECT_EQ(UnknownNumbers(varint_id), std::vector<int>{1});

  pr::PerPolicyRolloutConfig per_policy;
  per_policy.set_policy_id(::ptoken::PolicyId::POSI_ENFORCEMENT_V1);
  // 4204 is 32 * 128 + 108. The low seven bits, 108 or 6C, go first with the continuation bit set,
  // giving EC, and 32 follows as 20.
  EXPECT_EQ(Encode(per_policy), "08 EC 20");
  pr::PerPolicyRolloutConfig record_id;
  ASSERT_TRUE(record_id.ParseFromString(Bytes("0A 00")));
  EXPECT_FALSE(record_id.has_policy_id());
  EXPECT_EQ(UnknownNumbers(record_id), std::vector<int>{1});

  // The enforceable mode is closed: 6 is kept unknown, the field absent.
  pr::PerPolicyRolloutConfig mode_six;
  ASSERT_TRUE(mode_six.ParseFromString(Bytes("10 06")));
  EXPECT_FALSE(mode_six.has_mode());
  // The getter falls back to the default for an absent field, so has_mode() is the only way to
  // tell this from a mode that was sent as UNSPECIFIED.
  EXPECT_EQ(mode_six.mode(), pr::RequestContextEnforceableModeConfig::UNSPECIFIED);
  // Unknown fields are written back on serialization, so a reader that does not know mode 6 passes
  // it on unchanged.
  EXPECT_EQ(Encode(mode_six), "10 06");

  pr::RolloutThresholds thresholds;
  EXPECT_FALSE(thresholds.has_aom_percent());
  EXPECT_EQ(thresholds.aom_percent(), 0);
  EXPECT_EQ(Encode(thresholds), "");
  thresholds.set_aom_percent(0);
  // With explicit presence a zero that was set is written: 18 is field 3 as a varint (3 * 8),
  // followed by the value 0. Before the setter call the same value encoded to nothing.
  EXPECT_EQ(Encode(thresholds), "18 00");

  pr::RolloutConfig config;
  EXPECT_EQ(config.integration_id(), ::ptoken::IntegrationId::UNSPECIFIED);
  config.set_integration_id(static_cast<::ptoken::IntegrationId::Enum>(1));
  config.add_per_policy_rollout_configs()->set_policy_id(static_cast<::ptoken::PolicyId::Enum>(4204));
  // The integration id is set first and also declared first, but output follows field numbers. The
  // nested configuration takes 0A 03 and its three bytes, then 10 01 carries the integration id as
  // field 2.
  EXPECT_EQ(Encode(config), "0A 03 08 EC 20 10 01");  // field 1 before field 2

  pr::AttributesDarkLaunchConfig dark_launch;
  dark_launch.set_dark_launch_sampling_permyriad(-1);
  // A negative integer is written as a 64-bit two's complement varint, not zigzag. Nine bytes
  // carry 63 bits as FF, and the tenth, 01, carries the last bit.
  EXPECT_EQ(Encode(dark_launch), "08 FF FF FF FF FF FF FF FF FF 01");
  pr::AttributesDarkLaunchConfig dark_launch_back;
  ASSERT_TRUE(dark_launch_back.ParseFromString(dark_launch.SerializeAsString()));
  EXPECT_EQ(dark_launch_back.dark_launch_sampling_permyriad(), -1);
}

TEST(RolloutSchemaTest, ScopedRolloutEncodings) {
  pgraph::attributes::ScopedRolloutConfig scoped;
  EXPECT_FALSE(scoped.has_allow_enforcement_mode_downgrade());
  EXPECT_EQ(Encode(scoped), "");
  scoped.set_allow_enforcement_mode_downgrade(false);
  // Setting false is enough to make the field present, so field 2 appears as 10 with the value 0.
  EXPECT_EQ(Encode(scoped), "10 00");

  // The field given twice merges into one configuration.
  pgraph::attributes::ScopedRolloutConfig merged;
  // The first record holds 08 02, the policy id, and the second holds 10 03, the mode. If the
  // second replaced the first, the policy id would be lost. Both numbers must be declared enum
  // values, or these closed enums would leave them in the unknown fields.
  ASSERT_TRUE(merged.ParseFromString(Bytes("0A 02 08 02 0A 02 10 03")));
  ASSERT_TRUE(merged.has_per_policy_rollout_configs());
  EXPECT_EQ(static_cast<int>(merged.per_policy_rollout_configs().policy_id()), 2);
  EXPECT_EQ(static_cast<int>(merged.per_policy_rollout_configs().mode()), 3);
}

}  // namespace
}  // namespace privacy::data_governance::attributes
