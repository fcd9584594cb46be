// The rollout-signal mapping: turns a rollout signal (a launch group and a
// mode) into the request signals a request carries. The built-in launch-group
// record is decoded by a start-up hook; the privacy defaults resolve their
// signals through GetPolicyRolloutEnforcementModesForDefaults.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "privacy/rollouts/launch_group_mappings.pb.h"

namespace rolloutsignalmapping {

// Who asks for a resolution; it picks the enabled-API list and the flag of a
// built-in exception. Any other number may be passed and is allowed nowhere.
enum class resolutionType : int32_t {
  defaults = 0,           // ddt_apis, allowDefaults
  code = 1,               // code_apis, allowCode
  config = 2,             // policy_enforcement_spec_apis, allowConfig
  ignoringAPIStatus = 3,  // every mode, every exception
};

// The decoded built-in record; empty until the start-up hook has run,
// read-only afterwards.
const privacy::rollouts::LaunchGroupMappings& launchGroupMappings();

// The request signals of `signal` under `mappings` for the caller kind
// `rType`, sorted by number, each once; or the error text of the failing step.
core::Result<std::vector<ptoken::PolicyRolloutEnforcementMode>> getPolicyRolloutEnforcementModes(
    const privacy::rollouts::RolloutSignal& signal, const privacy::rollouts::LaunchGroupMappings& mappings,
    resolutionType rType);

// The resolution against the built-in record with the type `defaults`.
core::Result<std::vector<ptoken::PolicyRolloutEnforcementMode>> GetPolicyRolloutEnforcementModesForDefaults(
    const privacy::rollouts::RolloutSignal& signal);

// Brings up the mapping schema and registers the start-up hook that decodes
// the built-in record.
void InitRolloutSignalMapping();

namespace internal {

// The built-in record in wire form (649 bytes), written by the build.
std::string_view LaunchGroupMappingBinarypb();

// Decodes `bytes` into the process-wide record, or writes the FATAL record
// "Failed to unmarshal launch group mappings: ..." and ends the process.
void DecodeLaunchGroupMappingsOrDie(std::string_view bytes);

// The start-up hook: decodes the built-in record.
void DecodeBuiltinLaunchGroupMappings();

}  // namespace internal
}  // namespace rolloutsignalmapping
