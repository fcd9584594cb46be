// Registration of the rollout enforcement modes (ptoken.PolicyRolloutEnforcementMode).
#pragma once

namespace ptoken {

// Registers policy_rollout_enforcement_mode.proto after the log annotations.
void InitPolicyRolloutEnforcementModeSchema();

}  // namespace ptoken
