// Readers of the published default configuration.
#include "privacy/context/defaults/readers.h"

#include <gtest/gtest.h>

#include "privacy/context/defaults/config_holder.h"
#include "privacy/context/defaults/publish_testing.h"
#include "privacy/context/defaults/defaults.h"
#include "privacy/context/merge/text_testing.h"
#include "privacy/context/proto/privacy_context_config.pb.h"

namespace privacycontextdefaults {
namespace {

using privacy::context::PrivacyContextDefaultConfig;
using text_testing::ExpectText;
using text_testing::FromText;

// Every attribute a reader reports, without `source`.
constexpr const char* kAttributes =
    "origin_product_id: 5301 "
    "approved_processing_purposes { processing_purpose: USER_SUPPORT } "
    "processing_purpose: [TRUST_SAFETY] "
    "origin_logical_cloud_location: US_CENTRAL1 "
    "dma52_cross_use_offered_together: true "
    "ads_processing_purpose: [1, 4] "
    "request_policy_rollout_enforcement_mode: [3, 1] "
    "request_policy_global_rampup: [2] "
    "dma52_processing_type: PROCESSING_TYPE_COPY "
    "source_pipeline_guri_hash: 77 "
    "post_access_filtering: false "
    "request_policy_enforcement: [2] "
    "policies_breakglass { policy: 2 evaluated: true } "
    "poe_enforced_return_policies: [2] "
    "quenby_privacy_enhanced_player_type: 1 "
    "mapped_lma: true "
    "mapped_vcp_infra: false "
    "consent_for_sensitive_data_cross_use_offered_together: true "
    "semantic_purpose: SEMANTIC_PURPOSE_USER_SUPPORT "
    "mapped_semantic_purpose: SEMANTIC_PURPOSE_SERVICE_DELIVERY ";

// The twenty readers, each result as text.
std::vector<std::pair<const char*, std::string>> readAll() {
  // Goes through int so that lists of different enum types print alike, as numbers: values 1 and 4
  // give "{ 1, 4 }" and an empty list gives "{}".
  const auto list = [](const auto& values) {
    return testing::PrintToString(std::vector<int>(values.begin(), values.end()));
  };
  // The cast to int64_t prints bools, enums and both 32-bit integer types as plain numbers. A
  // present false gives "0" and an absent value "-", so the two stay distinct.
  const auto opt = [](const auto& value) { return value ? testing::PrintToString(static_cast<int64_t>(*value)) : "-"; };
  std::string approved;
  for (const auto& entry : ApprovedProcessingPurpose()) approved += entry.ShortDebugString() + ";";
  std::string breakglass;
  for (const auto& entry : PolicyBreakglass()) breakglass += entry.ShortDebugString() + ";";
  // The order matters: the first fourteen rows are the readers that need a `source`, and the test
  // of the unconfigured record overwrites exactly those by index. A new reader of that kind
  // belongs before QuenbyPrivacyEnhancedPlayerType, with a matching entry in both expected lists.
  return {
      {"OriginProductID", opt(OriginProductID())},
      {"ApprovedProcessingPurpose", approved},
      {"ProcessingPurpose", list(ProcessingPurpose())},
      {"OriginLogicalCloudLocation", std::to_string(OriginLogicalCloudLocation())},
      {"Dma52CrossUseOfferedTogether", std::to_string(Dma52CrossUseOfferedTogether())},
      {"AdsProcessingPurpose", list(AdsProcessingPurpose())},
      {"RequestPolicyRolloutEnforcementMode", list(RequestPolicyRolloutEnforcementMode())},
      {"RequestPolicyGlobalRampup", list(RequestPolicyGlobalRampup())},
      {"Dma52ProcessingType", opt(Dma52ProcessingType())},
      {"SourcePipelineGuriHash", opt(SourcePipelineGuriHash())},
      {"HasPostAccessFiltering", opt(HasPostAccessFiltering())},
      {"RequestPolicyEnforcement", list(RequestPolicyEnforcement())},
      {"PolicyBreakglass", breakglass},
      {"PoeEnforcedReturnPolicies", list(PoeEnforcedReturnPolicies())},
      {"QuenbyPrivacyEnhancedPlayerType", opt(QuenbyPrivacyEnhancedPlayerType())},
      {"IsMappedLimitedManualAccess", opt(IsMappedLimitedManualAccess())},
      {"IsMappedVcpInfra", opt(IsMappedVcpInfra())},
      {"ConsentForSensitiveDataCrossUseOfferedTogether", opt(ConsentForSensitiveDataCrossUseOfferedTogether())},
      {"SemanticPurpose", opt(SemanticPurpose())},
      {"ProcessingPurposeMappedSemanticPurpose", opt(ProcessingPurposeMappedSemanticPurpose())},
  };
}

class ReadersTest : public testing::Test {
 protected:
  // Runs once for the suite, whereas TearDown runs after each test. The configuration is shared by
  // the whole process, so a record left in place would reach the next test's readers.
  static void SetUpTestSuite() { InitPrivacyContextDefaults(); }
  // Puts the empty configuration back for the other tests.
  void TearDown() override { publish(""); }

  // Replaces the whole record instead of merging into it, so a field set by an earlier call in the
  // same test is gone unless the new text repeats it.
  static void publish(const std::string& text) { publish_testing::Publish(text); }
};

// Publishes the same attributes twice, first with a `source` and then without, so that any
// difference between the two results comes from that field alone.
TEST_F(ReadersTest, EachReaderOnAConfiguredAndAnUnconfiguredRecord) {
  // ProcessingPurpose has one value although two purposes are configured: the approved list has an
  // entry, USER_SUPPORT, so the plain list with TRUST_SAFETY is passed over.
  // HasPostAccessFiltering and IsMappedVcpInfra are "0" and not "-", because a field set to false
  // is still present.
  const std::vector<std::pair<const char*, std::string>> configured = {
      {"OriginProductID", "5301"},
      {"ApprovedProcessingPurpose", "processing_purpose: USER_SUPPORT;"},
      {"ProcessingPurpose", "{ 5 }"},
      {"OriginLogicalCloudLocation", "132"},
      {"Dma52CrossUseOfferedTogether", "1"},
      {"AdsProcessingPurpose", "{ 1, 4 }"},
      {"RequestPolicyRolloutEnforcementMode", "{ 3, 1 }"},
      {"RequestPolicyGlobalRampup", "{ 2 }"},
      {"Dma52ProcessingType", "2"},
      {"SourcePipelineGuriHash", "77"},
      {"HasPostAccessFiltering", "0"},
      {"RequestPolicyEnforcement", "{ 2 }"},
      {"PolicyBreakglass", "policy: PRODUCT_POLICY_2 evaluated: true;"},
      {"PoeEnforcedReturnPolicies", "{ 2 }"},
      {"QuenbyPrivacyEnhancedPlayerType", "1"},
      {"IsMappedLimitedManualAccess", "1"},
      {"IsMappedVcpInfra", "0"},
      {"ConsentForSensitiveDataCrossUseOfferedTogether", "1"},
      {"SemanticPurpose", "24"},
      {"ProcessingPurposeMappedSemanticPurpose", "1"},
  };
  publish(std::string("source: ENV_ROLE_DEFAULT ") + kAttributes);
  EXPECT_EQ(readAll(), configured);

  // Without `source` the first fourteen answer nothing; the last six still
  // report their own fields.
  std::vector<std::pair<const char*, std::string>> unconfigured = configured;
  // One entry for each of the first fourteen rows, in readAll's order: "-" for an absent optional,
  // "" for no messages, "{}" for an empty list. The two "0" entries are the location and the
  // cross-use flag, whose readers return plain values and so have no absent form.
  const std::string nothing[] = {"-", "", "{}", "0", "0", "{}", "{}", "{}", "-", "-", "-", "{}", "", "{}"};
  // Overwrites indexes 0 to 13; rows 14 to 19 keep the values expected of the configured record.
  for (size_t i = 0; i < std::size(nothing); ++i) unconfigured[i].second = nothing[i];
  publish(kAttributes);
  EXPECT_EQ(readAll(), unconfigured);
}

// Starts with no attributes set, then tells apart a field that is absent, one that is present with
// a zero value, and one that is hidden for want of a `source`.
TEST_F(ReadersTest, BeforePublicationAndPresentZeros) {
  // These checks hold for the record the component starts with and for the empty one that TearDown
  // publishes, so the test does not depend on running first.
  const auto before = readAll();
  for (const auto& [name, value] : before) {
    EXPECT_TRUE(value == "-" || value == "" || value == "{}" || value == "0") << name << ": " << value;
  }
  // There is no `source`, so the product ID and the purpose stay hidden although both are set.
  // IsMappedLimitedManualAccess looks only at its own field and reports the false it finds there,
  // not an absent value.
  publish("origin_product_id: 5 processing_purpose: [USER_SUPPORT] mapped_lma: false");
  EXPECT_EQ(OriginProductID(), std::nullopt);
  EXPECT_TRUE(ProcessingPurpose().empty());
  EXPECT_EQ(IsMappedLimitedManualAccess(), std::optional<bool>(false));

  // Both fields are present with the value 0, yet the readers differ: the player type also
  // requires a nonzero value and so answers nothing, while the semantic purpose tests presence
  // alone and returns 0.
  publish("source: DYNAMIC quenby_privacy_enhanced_player_type: 0 semantic_purpose: SEMANTIC_PURPOSE_UNSPECIFIED");
  EXPECT_EQ(QuenbyPrivacyEnhancedPlayerType(), std::nullopt);
  // Fatal on failure, because the next line dereferences the optional.
  ASSERT_TRUE(SemanticPurpose().has_value());
  EXPECT_EQ(*SemanticPurpose(), 0);
}

// Edits the results of the two readers that return messages, then checks that the published record
// has not moved.
TEST_F(ReadersTest, ResultsAreCopies) {
  publish("source: ENV_ROLE_DEFAULT policies_breakglass { policy: 2 evaluated: true } "
          "approved_processing_purposes { processing_purpose: USER_SUPPORT }");
  auto breakglass = PolicyBreakglass();
  // Must stop the test on a mismatch, since the lines below index element 0.
  ASSERT_EQ(breakglass.size(), 1);
  breakglass[0].set_evaluated(false);
  breakglass[0].set_policy(static_cast<ptoken::LogicalPolicy_Enum>(3));
  auto approved = ApprovedProcessingPurpose();
  ASSERT_EQ(approved.size(), 1);
  approved[0].clear_processing_purpose();
  // Compares the holder's own record, so an edit that reached it through either result would show
  // here as a changed policy, a changed flag or a missing purpose.
  ExpectText(*defaultCfg.config(),
             "source: ENV_ROLE_DEFAULT policies_breakglass { policy: 2 evaluated: true } "
             "approved_processing_purposes { processing_purpose: USER_SUPPORT }");
  // A fresh read must also give policy 2 and evaluated true, not the 3 and false written into the
  // first result.
  EXPECT_EQ(PolicyBreakglass()[0].ShortDebugString(), "policy: PRODUCT_POLICY_2 evaluated: true");
}

}  // namespace
}  // namespace privacycontextdefaults
