// Registration of the scoped rollout configuration (pgraph.attributes).
#pragma once

namespace pgraph::attributes {

// Registers rollout_config_attributes.proto after the rollout configuration
// and the inclusion option.
void InitRolloutConfigAttributesSchema();

}  // namespace pgraph::attributes
