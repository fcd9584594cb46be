// Policy-to-mode translations and the break-glass check of a job's attributes.
#include "privacy/context/defaults/policy_modes.h"

#include <gtest/gtest.h>

#include <string>

#include "pellar/common/data_protection_attributes.pb.h"
#include "privacy/context/defaults/defaults.h"
#include "privacy/context/merge/text_testing.h"
#include "privacy/ptoken/public/core/logical_policy.pb.h"
#include "privacy/rollouts/proto/policy_rollout_enforcement_mode.pb.h"

namespace privacycontextdefaults {
namespace {

using text_testing::FromText;

// Checks the policy translations against a table written out by hand, then the break-glass
// validation with one valid and one invalid set of attributes. The table repeats the numbers of
// the implementation on purpose, so a changed cell must be changed in both places. Policies and
// modes are passed as numbers cast to their enums, which also allows values that no mapping lists.
TEST(PolicyModesTest, EachMappingAgainstItsTable) {
  using Mapping = std::optional<ptoken::PolicyRolloutEnforcementMode> (*)(ptoken::LogicalPolicy_Enum);
  // The trailing 2 is a policy that no mapping lists; its column is 0 in every row.
  const int policies[] = {1, 23, 39, 87, 2};  // DMA52, OPT_IN_PURPOSE_CONSENT, POSI_ENFORCEMENT, CSD_DATA_SHARING
  struct Row {
    const char* name;
    Mapping mapping;
    int want[5];  // per policy above; 0 for none
  };
  const Row rows[] = {
      {"opt-out", getOptoutPolicyRolloutEnforcementModeForPolicy, {3, 10, 16, 23, 0}},
      {"opt-out from filtering", getOptoutFromFilteringPolicyRolloutEnforcementModeForPolicy, {4, 11, 17, 24, 0}},
      {"discovery", getDiscoveryPolicyRolloutEnforcementModeForPolicy, {5, 9, 15, 0, 0}},
      {"explicit opt-in", getEeePolicyRolloutEnforcementModeForPolicy, {2, 0, 0, 0, 0}},
      {"global ramp-up", getGlobalRampupPolicyRolloutEnforcementModeForPolicy, {1, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    for (size_t i = 0; i < std::size(policies); ++i) {
      SCOPED_TRACE(std::string(row.name) + " of policy " + std::to_string(policies[i]));
      const auto got = row.mapping(static_cast<ptoken::LogicalPolicy_Enum>(policies[i]));
      // Checked before the value, so a 0 in the table demands an empty optional, and a mapping
      // that returned a mode numbered 0 would fail.
      EXPECT_EQ(got.has_value(), row.want[i] != 0);
      if (got.has_value()) {
        EXPECT_EQ(static_cast<int>(*got), row.want[i]);
      }
    }
  }
  // Runs through a whole range of numbers to show that each predicate accepts exactly one: 3 for
  // opt-out and 4 for filtering. Modes such as 10 or 11, the counterparts for another policy, must
  // be refused.
  for (int mode = 0; mode <= 42; ++mode) {
    EXPECT_EQ(isOptoutMode(static_cast<ptoken::PolicyRolloutEnforcementMode>(mode)), mode == 3) << mode;
    EXPECT_EQ(isOptoutFilteringMode(static_cast<ptoken::PolicyRolloutEnforcementMode>(mode)), mode == 4) << mode;
  }
}

TEST(PolicyModesTest, ValidateDataProtectionAttributes) {
  InitPrivacyContextDefaults();
  // The second entry names no policy, yet its reasons are validated like those of the first.
  const auto valid = FromText<pellar::DataProtectionAttributes>(
      "policies_breakglass { policy: DMA52 reasons { feedback_id: 42 } } "
      "policies_breakglass { reasons { manual_reason: \"text\" } }");
  EXPECT_FALSE(validateDataProtectionAttributes(valid)) << validateDataProtectionAttributes(valid).Message();

  // The first entry is valid, so the loop has to go past it. The second has an empty reason and
  // the third sets a different one, so the message shows which entry stopped the check.
  const auto invalid = FromText<pellar::DataProtectionAttributes>(
      "policies_breakglass { policy: DMA52 reasons { feedback_id: 42 } } "
      "policies_breakglass { reasons {} } "
      "policies_breakglass { reasons { tessock_matter_id: 0 } }");
  const core::Error err = validateDataProtectionAttributes(invalid);
  ASSERT_TRUE(err);
  const std::string text = err.Message();
  // The whole text is compared: the documentation address, then the cause's own message placed
  // after "error: ".
  EXPECT_EQ(text,
            "Invalid breakglass reasons (https://prendix.example/docs/privacy/breakglass-reasons), error: "
            "DataAccessReason has 0 reasons (expected 1) for ")
      << "the third entry is not reached";
  // Unwrapping must give the cause without the added prefix.
  const core::Error cause = err.Unwrap();
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause.Message(), "DataAccessReason has 0 reasons (expected 1) for ");
  EXPECT_TRUE(core::Is(err, cause));
}

}  // namespace
}  // namespace privacycontextdefaults
