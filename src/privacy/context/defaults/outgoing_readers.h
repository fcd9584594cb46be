// Further readers of the published default configuration, the ones the
// outgoing path uses besides readers.h. Each is one atomic load of the current
// record and no lock. Only HasConfig, HasApprovedProcessingPurpose and
// HatchmereAddedModes look at `source`. The lists and bit strings are views of
// the published record itself: it is never changed once published, and no
// caller may change it through them.
#pragma once

#include <string_view>
#include <vector>

#include <google/protobuf/repeated_field.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "privacy/context/defaults/readers.h"

namespace privacycontextdefaults {

// The configuration has a `source`.
inline bool HasConfig() { return internal::configured() != nullptr; }

inline bool HasApprovedProcessingPurpose() {
  const auto* config = internal::configured();
  return config != nullptr && !config->approved_processing_purposes().empty();
}

// Empty when not configured.
inline std::vector<ptoken::PolicyRolloutEnforcementMode> HatchmereAddedModes() {
  const auto* config = internal::configured();
  if (config == nullptr) return {};
  std::vector<ptoken::PolicyRolloutEnforcementMode> out;
  out.reserve(static_cast<size_t>(config->hatchmere_added_modes_size()));
  for (int mode : config->hatchmere_added_modes()) out.push_back(static_cast<ptoken::PolicyRolloutEnforcementMode>(mode));
  return out;
}

// The effective processing purposes, as ProcessingPurpose answers them, added
// to the end of `out`: the outgoing path's form, which builds no list.
inline void AppendProcessingPurpose(google::protobuf::RepeatedField<int>& out) {
  const auto* config = internal::configured();
  if (config == nullptr) return;
  const int approved = config->approved_processing_purposes_size();
  out.Reserve(out.size() + (approved > 0 ? approved : config->processing_purpose_size()));
  internal::forEachEffectivePurpose(*config, [&out](int purpose) { out.Add(purpose); });
}

// false when absent.
inline bool AllowEnforcementWithoutConsent() { return internal::published().allow_enforcement_without_consent(); }
inline bool RequestPolicyDma52GlobalRampupOverride() {
  return internal::published().request_policy_dma52_global_rampup_override();
}
inline bool OriginIsEndUser() { return internal::published().origin_is_end_user(); }
inline bool MurrelGuestModeEnabled() { return internal::published().murrel_guest_mode_enabled(); }
inline bool QuenbyAutoplayEmbeddedPlayback() { return internal::published().quenby_autoplay_embedded_playback(); }

// The configuration's own list (semantic-purpose numbers).
inline const google::protobuf::RepeatedField<int>& DeferredSemanticPurposes() {
  return internal::published().deferred_semantic_purposes();
}
inline std::string_view BitfieldSet() { return internal::published().bitfield_set(); }
inline std::string_view BitfieldValue() { return internal::published().bitfield_value(); }
inline const google::protobuf::RepeatedPtrField<privacy::context::DarkLaunchDefault>& DarkLaunchDefaults() {
  return internal::published().dark_launch_defaults();
}

// The value of --enable_dark_launch_defaults.
bool EnableDarkLaunchDefaults();

}  // namespace privacycontextdefaults
