// Registration of the rollout signal (privacy.rollouts.RolloutSignal).
#pragma once

namespace privacy::rollouts {

// Registers rollout_signal.proto.
void InitRolloutSignalSchema();

}  // namespace privacy::rollouts
