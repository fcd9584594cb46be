// Rules that derive further attributes of the default configuration from what
// the sources wrote: the effective processing purposes, the mapping to a
// semantic purpose, the removal of a limited manual access that only a
// replaced role default carried, the default of corporate command-line tools,
// and the conditional opt-out of launch groups. They run inside the build, on
// the private copy; `role` is the role's data-protection attributes (empty
// when there were none).
#pragma once

#include <cstdint>
#include <vector>

namespace pellar {
class DataProtectionAttributes;
}  // namespace pellar

namespace privacy::context {
class PrivacyContextDefaultConfig;
}  // namespace privacy::context

namespace privacy::rollouts {
enum LaunchGroup_Enum : int;
}  // namespace privacy::rollouts

namespace privacy::data_governance::attributes {
enum ProcessingPurpose_Purpose : int;
}  // namespace privacy::data_governance::attributes

namespace privacycontextdefaults {

// The product identifier a role default carries limited manual access with.
inline constexpr int32_t kLimitedManualAccessRoleProductID = 99803183;
// The product identifier of corporate command-line tools.
inline constexpr int32_t kCorpToolProductID = 101794855;

// Empty for a configuration without `source`; else the purposes of the
// approved list (an entry without a purpose counting as 0) when it is not
// empty, else the plain list. A new list.
std::vector<privacy::data_governance::attributes::ProcessingPurpose_Purpose> processingPurposeMutable(
    const privacy::context::PrivacyContextDefaultConfig& config);

// While map_processing_purpose_to_semantic_purpose is on: the semantic
// purpose of the purposes (when the configuration has none of its own) and the
// limited-manual-access and cloud-infrastructure marks (each while its request
// bit is not set).
void mapPPv1ToPPv2(privacy::context::PrivacyContextDefaultConfig& config);

// The role's product identifier came with limited manual access as its only
// purpose, a later source replaced the identifier, and the purpose still stems
// from the role.
bool shouldRemoveLimitedManualAccess(const pellar::DataProtectionAttributes& role,
                                     const privacy::context::PrivacyContextDefaultConfig& config);

// Takes LIMITED_MANUAL_ACCESS out of both purpose lists, clears the mapped
// values, and drops processing_purpose_source when no purpose is left.
void removeLimitedManualAccess(privacy::context::PrivacyContextDefaultConfig& config);

// On a corporate tool (isCorpTool) whose configuration has no product
// identifier: the corporate product identifier with source INTRINSIC, limited
// manual access added to the list in use (purpose tag untouched), and `source`
// INTRINSIC when unset. True when applied.
bool maybeSetCorpToolDefault(privacy::context::PrivacyContextDefaultConfig& config);

// When `purpose` is among the effective purposes, the role lists `group` for
// conditional opt-out and the configuration's modes hold none of the group's
// opt-out, opt-out-filtering or opt-in modes: appends the group's
// opt-out-filtering modes (an INFO record each), tags the modes INTRINSIC and
// drops repeated modes (first kept). True when applied.
bool potentiallySetLaunchGroupOptout(privacy::data_governance::attributes::ProcessingPurpose_Purpose purpose,
                                     privacy::rollouts::LaunchGroup_Enum group,
                                     const pellar::DataProtectionAttributes& role,
                                     privacy::context::PrivacyContextDefaultConfig& config);

}  // namespace privacycontextdefaults
