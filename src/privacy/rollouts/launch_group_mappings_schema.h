// Registration of the rollout mapping (privacy.rollouts.LaunchGroupMappings).
#pragma once

namespace privacy::rollouts {

// Registers launch_group_mappings.proto after the request-context definitions
// (with the enforcement modes they import publicly), the policy identifiers
// and the rollout signal.
void InitLaunchGroupMappingsSchema();

}  // namespace privacy::rollouts
