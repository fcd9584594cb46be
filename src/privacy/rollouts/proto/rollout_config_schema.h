// Registration of the policy rollout configuration (ptoken.policy_rollouts).
#pragma once

namespace ptoken::policy_rollouts {

// request_context_enforceable_mode_config.proto, after the inclusion option
// and the policy identifiers.
void InitRequestContextEnforceableModeConfigSchema();
// rollout_config.proto, after the inclusion option, the integrations, the
// policy identifiers, the enforceable modes and the rollout signals.
void InitRolloutConfigSchema();

}  // namespace ptoken::policy_rollouts
