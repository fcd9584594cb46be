// The fixed translations of a job's policy lists into policy rollout modes,
// and the check of a job's break-glass reasons before its attributes are
// applied from the flag.
#pragma once

#include <optional>

#include "core/error.h"

namespace pellar {
class DataProtectionAttributes;
}  // namespace pellar

namespace ptoken {
enum LogicalPolicy_Enum : int;
enum PolicyRolloutEnforcementMode : int;
}  // namespace ptoken

namespace privacycontextdefaults {

// At most one mode per policy; a policy the mapping does not list gives none.
std::optional<ptoken::PolicyRolloutEnforcementMode> getOptoutPolicyRolloutEnforcementModeForPolicy(
    ptoken::LogicalPolicy_Enum policy);
std::optional<ptoken::PolicyRolloutEnforcementMode> getOptoutFromFilteringPolicyRolloutEnforcementModeForPolicy(
    ptoken::LogicalPolicy_Enum policy);
std::optional<ptoken::PolicyRolloutEnforcementMode> getDiscoveryPolicyRolloutEnforcementModeForPolicy(
    ptoken::LogicalPolicy_Enum policy);
std::optional<ptoken::PolicyRolloutEnforcementMode> getEeePolicyRolloutEnforcementModeForPolicy(
    ptoken::LogicalPolicy_Enum policy);
std::optional<ptoken::PolicyRolloutEnforcementMode> getGlobalRampupPolicyRolloutEnforcementModeForPolicy(
    ptoken::LogicalPolicy_Enum policy);

// DMA52_OPT_OUT only.
bool isOptoutMode(ptoken::PolicyRolloutEnforcementMode mode);
// DMA52_OPT_OUT_FILTERING only.
bool isOptoutFilteringMode(ptoken::PolicyRolloutEnforcementMode mode);

// Validates the reasons of every break-glass entry, whatever its policy; the
// first failure, wrapped (the cause stays reachable), or nil.
core::Error validateDataProtectionAttributes(const pellar::DataProtectionAttributes& attrs);

}  // namespace privacycontextdefaults
