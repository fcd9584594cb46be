// Policy-to-mode translations and the break-glass check of a job's attributes.
#include "privacy/context/defaults/policy_modes.h"

#include <array>

#include "core/format.h"
#include "pellar/common/data_protection_attributes.pb.h"
#include "privacy/context/core/policybreakglassutil.h"
#include "privacy/context/proto/policy_breakglass.pb.h"
#include "privacy/ptoken/public/core/logical_policy.pb.h"
#include "privacy/rollouts/proto/policy_rollout_enforcement_mode.pb.h"

namespace privacycontextdefaults {
namespace {

using Mode = ptoken::PolicyRolloutEnforcementMode;
using Policy = ptoken::LogicalPolicy;

// Where the break-glass reasons of the defaults are documented.
constexpr char kBreakglassReasonsDoc[] = "https://prendix.example/docs/privacy/breakglass-reasons";

// One mapping: the mode of DMA52, OPT_IN_PURPOSE_CONSENT, POSI_ENFORCEMENT
// and CSD_DATA_SHARING, 0 for none. Modes are written as numbers: the two
// DMA52 opt-in modes are deprecated values.
using ModeRow = std::array<int, 4>;
// Read by position: under opt-out, OPT_IN_PURPOSE_CONSENT is the second entry and gives 10. The
// order must match the indices in modeOf.
constexpr ModeRow kOptout = {3, 10, 16, 23};
constexpr ModeRow kOptoutFromFiltering = {4, 11, 17, 24};
// The closing 0 means that discovery has no mode for CSD_DATA_SHARING, so the lookup answers
// nullopt, not a mode numbered 0.
constexpr ModeRow kDiscovery = {5, 9, 15, 0};
constexpr ModeRow kEee = {2, 0, 0, 0};  // DMA52_EXPLICIT_OPT_IN
constexpr ModeRow kGlobalRampup = {1, 0, 0, 0};  // DMA52_GLOBAL_RAMPUP

// Turns the policy into a column of the row. For kOptoutFromFiltering and POSI_ENFORCEMENT it
// reads row[2] and returns mode 17; for kEee and the same policy it reads 0 and returns nullopt.
std::optional<Mode> modeOf(const ModeRow& row, ptoken::LogicalPolicy_Enum policy) {
  int mode = 0;
  switch (policy) {
    case Policy::DMA52: mode = row[0]; break;
    case Policy::OPT_IN_PURPOSE_CONSENT: mode = row[1]; break;
    case Policy::POSI_ENFORCEMENT: mode = row[2]; break;
    case Policy::CSD_DATA_SHARING: mode = row[3]; break;
    // A policy without a column leaves `mode` at 0 and so ends like an empty cell. A new policy
    // needs a case here and a wider ModeRow.
    default: break;
  }
  if (mode == 0) return std::nullopt;
  return static_cast<Mode>(mode);
}

}  // namespace

std::optional<Mode> getOptoutPolicyRolloutEnforcementModeForPolicy(ptoken::LogicalPolicy_Enum policy) {
  return modeOf(kOptout, policy);
}
std::optional<Mode> getOptoutFromFilteringPolicyRolloutEnforcementModeForPolicy(ptoken::LogicalPolicy_Enum policy) {
  return modeOf(kOptoutFromFiltering, policy);
}
std::optional<Mode> getDiscoveryPolicyRolloutEnforcementModeForPolicy(ptoken::LogicalPolicy_Enum policy) {
  return modeOf(kDiscovery, policy);
}
std::optional<Mode> getEeePolicyRolloutEnforcementModeForPolicy(ptoken::LogicalPolicy_Enum policy) {
  return modeOf(kEee, policy);
}
std::optional<Mode> getGlobalRampupPolicyRolloutEnforcementModeForPolicy(ptoken::LogicalPolicy_Enum policy) {
  return modeOf(kGlobalRampup, policy);
}

// Compares with the DMA52 mode alone: 10, 16 and 23, which kOptout gives for the other three
// policies, answer false.
bool isOptoutMode(Mode mode) { return mode == ptoken::DMA52_OPT_OUT; }
bool isOptoutFilteringMode(Mode mode) { return mode == ptoken::DMA52_OPT_OUT_FILTERING; }

core::Error validateDataProtectionAttributes(const pellar::DataProtectionAttributes& attrs) {
  for (const privacy::context::PolicyBreakglass& entry : attrs.policies_breakglass()) {
    // Only success or failure matters here; the justifications themselves are dropped.
    const auto justifications = policybreakglassutil::CreateValidatedJustifications(entry.reasons());
    if (!justifications.ok()) {
      // Returns at the first bad entry, so later ones are not examined. %w keeps the cause
      // reachable through Unwrap and core::Is, which plain text formatting would lose.
      return core::Errorf("Invalid breakglass reasons (%s), error: %w", kBreakglassReasonsDoc, justifications.error());
    }
  }
  // Also reached when there are no break-glass entries at all: an empty list is valid.
  return core::Error();
}

}  // namespace privacycontextdefaults
