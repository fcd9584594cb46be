// Builds rollout signals from optional inputs: the privacy context's start-up
// defaults make their signals with it.
#pragma once

#include <optional>

#include "privacy/rollouts/proto/rollout_signal.pb.h"

namespace privacy::rollouts {

// One optional member per field of RolloutSignal.
struct RolloutSignalBuilder {
  std::optional<LaunchGroup::Enum> launch_group{};
  std::optional<Mode::Enum> mode{};

  // A new signal with exactly the given members set, a given 0 included. A
  // number its enum does not declare cannot be held by the field (the enums
  // are closed); it is kept among the unknown fields under the field's number,
  // as decoding would keep it, so it is written out again and the field reads
  // as absent.
  RolloutSignal Build() const;
};

}  // namespace privacy::rollouts
