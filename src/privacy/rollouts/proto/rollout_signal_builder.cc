// The rollout signal builder.
#include "privacy/rollouts/proto/rollout_signal_builder.h"

#include <google/protobuf/unknown_field_set.h>

namespace privacy::rollouts {

// Sends each given member down one of two paths: a declared number goes through the setter, which
// must not be handed an undeclared one, and any other number becomes an unknown varint, where
// int64_t sign-extends -1 to ten bytes.
RolloutSignal RolloutSignalBuilder::Build() const {
  RolloutSignal signal;
  if (launch_group) {
    if (LaunchGroup::Enum_IsValid(*launch_group)) {
      signal.set_launch_group(*launch_group);
    } else {
      signal.mutable_unknown_fields()->AddVarint(RolloutSignal::kLaunchGroupFieldNumber,
                                                 static_cast<int64_t>(*launch_group));
    }
  }
  if (mode) {
    if (Mode::Enum_IsValid(*mode)) {
      signal.set_mode(*mode);
    } else {
      signal.mutable_unknown_fields()->AddVarint(RolloutSignal::kModeFieldNumber, static_cast<int64_t>(*mode));
    }
  }
  return signal;
}

}  // namespace privacy::rollouts
