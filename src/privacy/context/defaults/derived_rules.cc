// Derived rules of the default configuration.
#include "privacy/context/defaults/derived_rules.h"

#include <algorithm>

#include "base/log/log.h"
#include "core/schema/schema_names.h"
#include "pellar/common/data_protection_attributes.pb.h"

#include "privacy/context/bitfield_internal/bitfieldprivacycontextdefaultconfig.h"
#include "privacy/context/defaults/field_setters.h"
#include "privacy/context/defaults/host_kind.h"
#include "privacy/context/defaults/normalize.h"
#include "privacy/context/defaults/readers.h"
#include "privacy/context/proto/approved_attribute.pb.h"
#include "privacy/context/proto/privacy_context_bitfield.pb.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/context/semantic_purpose/semanticpurposemap.h"
#include "privacy/data_governance/attributes/proto/purpose.pb.h"
#include "privacy/rollouts/proto/rollout_signal.pb.h"
#include "privacy/rollouts/rolloutsignalmapping/rolloutsignalmapping.h"

namespace privacycontextdefaults {
namespace {

using privacy::context::ApprovedAttribute;
using privacy::context::PrivacyContextDefaultConfig;
using Purposes = privacy::data_governance::attributes::ProcessingPurpose;

// The purposes of the list in use: the approved one when it is not empty.
std::vector<int> purposeNumbers(const PrivacyContextDefaultConfig& config) {
  std::vector<int> purposes;
  // Unlike processingPurposeMutable, this does not look at the source field, so mapPPv1ToPPv2 also
  // maps purposes in a configuration that no source has tagged.
  internal::forEachEffectivePurpose(config, [&purposes](int purpose) { purposes.push_back(purpose); });
  return purposes;
}

// The request bit is set and true.
bool bitOn(const PrivacyContextDefaultConfig& config, int index) {
  const bitfieldinternal::Bit bit = bitfieldprivacycontextdefaultconfig::Value(&config, index);
  // Both parts count: a bit that is set to false reads as off here, just like one that was never
  // set.
  return bit.ok && bit.value;
}

// The modes the launch-group mappings give `group` in `mode` for the
// defaults; none when the signal does not resolve.
std::vector<ptoken::PolicyRolloutEnforcementMode> modesOf(privacy::rollouts::LaunchGroup::Enum group,
                                                          privacy::rollouts::Mode::Enum mode) {
  privacy::rollouts::RolloutSignal signal;
  signal.set_launch_group(group);
  signal.set_mode(mode);
  auto modes = rolloutsignalmapping::getPolicyRolloutEnforcementModes(
      signal, rolloutsignalmapping::launchGroupMappings(), rolloutsignalmapping::resolutionType::defaults);
  // A failed lookup turns into an empty list, which potentiallySetLaunchGroupOptout takes as a
  // group without such modes, so the error does not reach the caller.
  if (!modes.ok()) return {};
  return std::move(*modes);
}

}  // namespace

std::vector<Purposes::Purpose> processingPurposeMutable(const PrivacyContextDefaultConfig& config) {
  std::vector<Purposes::Purpose> purposes;
  // Without a source the purposes are treated as absent even when the lists hold some, which keeps
  // shouldRemoveLimitedManualAccess and potentiallySetLaunchGroupOptout from acting on them.
  if (!config.has_source()) return purposes;
  for (int purpose : purposeNumbers(config)) purposes.push_back(static_cast<Purposes::Purpose>(purpose));
  return purposes;
}

void mapPPv1ToPPv2(PrivacyContextDefaultConfig& config) {
  if (!semanticpurposemap::MapProcessingPurposeToSemanticPurpose()) return;
  std::vector<int> purposes = purposeNumbers(config);
  const semanticpurposemap::SemanticPurposeMapping m = semanticpurposemap::MapToSemanticPurpose(purposes);
  // The result goes to mapped_semantic_purpose and leaves semantic_purpose alone, so a mapped
  // value can be told from one a source gave. A PPv2 of 0 counts as no mapping.
  if (!config.has_semantic_purpose() && m.Purpose && m.Purpose->PPv2 != 0) {
    config.set_mapped_semantic_purpose(m.Purpose->PPv2);
  }
  // The marks are set to true here but never taken back when the purposes change, so code that
  // removes purposes has to clear the mapped values, as removeLimitedManualAccess does.
  if (!bitOn(config, privacy::context::IS_LIMITED_MANUAL_ACCESS) && m.IsLimitedManualAccess) {
    config.set_mapped_lma(true);
  }
  if (!bitOn(config, privacy::context::IS_VELMOR_CLOUD_PLATFORM_INFRA) && m.IsVcpInfra) {
    config.set_mapped_vcp_infra(true);
  }
}

void removeLimitedManualAccess(PrivacyContextDefaultConfig& config) {
  // Plain auto makes copies of both lists; references would be empty after the clearing step below
  // and nothing could be added back.
  const auto purposes = config.processing_purpose();
  const auto approved = config.approved_processing_purposes();
  clearProcessingPurposeAndMappings(config);
  for (int purpose : purposes) {
    if (purpose != Purposes::LIMITED_MANUAL_ACCESS) {
      config.add_processing_purpose(static_cast<Purposes::Purpose>(purpose));
    }
  }
  // Entries are copied whole, so a kept purpose keeps its approval.
  for (const ApprovedAttribute& entry : approved) {
    if (entry.processing_purpose() != Purposes::LIMITED_MANUAL_ACCESS) {
      *config.add_approved_processing_purposes() = entry;
    }
  }
  // The clearing step leaves the source tag in place, so it is dropped here once it would describe
  // nothing: [USER_SUPPORT, LIMITED_MANUAL_ACCESS] ends as [USER_SUPPORT] with its tag,
  // [LIMITED_MANUAL_ACCESS] alone ends with neither.
  if (config.processing_purpose_size() == 0 && config.approved_processing_purposes_size() == 0) {
    config.clear_processing_purpose_source();
  }
}

bool shouldRemoveLimitedManualAccess(const pellar::DataProtectionAttributes& role,
                                     const PrivacyContextDefaultConfig& config) {
  const std::vector<Purposes::Purpose> purposes = processingPurposeMutable(config);
  // Value and tag of the identifier are tested separately: a different identifier still tagged
  // ENV_ROLE_DEFAULT, or the role's identifier set again by another source, leaves the purpose in
  // place. So does a second purpose, or a purpose tag other than the role's.
  return role.default_product_id() == kLimitedManualAccessRoleProductID && purposes.size() == 1 &&
         purposes[0] == Purposes::LIMITED_MANUAL_ACCESS &&
         config.origin_product_id() != kLimitedManualAccessRoleProductID &&
         !(config.has_origin_product_id_source() &&
           config.origin_product_id_source() == PrivacyContextDefaultConfig::ENV_ROLE_DEFAULT) &&
         config.has_processing_purpose_source() &&
         config.processing_purpose_source() == PrivacyContextDefaultConfig::ENV_ROLE_DEFAULT;
}

bool maybeSetCorpToolDefault(PrivacyContextDefaultConfig& config) {
  if (config.has_origin_product_id() || !isCorpTool()) return false;
  setOriginProductID(kCorpToolProductID, PrivacyContextDefaultConfig::INTRINSIC, config);
  // The purpose must join the list in use, since a plain purpose beside a non-empty approved list
  // would not be among the effective purposes. The new approved entry carries no approval.
  if (config.approved_processing_purposes_size() > 0) {
    config.add_approved_processing_purposes()->set_processing_purpose(Purposes::LIMITED_MANUAL_ACCESS);
  } else {
    config.add_processing_purpose(Purposes::LIMITED_MANUAL_ACCESS);
  }
  // Needed for processingPurposeMutable, which would otherwise report no purposes for the
  // configuration just filled.
  if (!config.has_source()) config.set_source(PrivacyContextDefaultConfig::INTRINSIC);
  return true;
}

bool potentiallySetLaunchGroupOptout(Purposes::Purpose purpose, privacy::rollouts::LaunchGroup::Enum group,
                                     const pellar::DataProtectionAttributes& role,
                                     PrivacyContextDefaultConfig& config) {
  using privacy::rollouts::Mode;
  const std::vector<Purposes::Purpose> purposes = processingPurposeMutable(config);
  if (std::find(purposes.begin(), purposes.end(), purpose) == purposes.end()) return false;
  const auto optOut = modesOf(group, Mode::OPT_OUT);
  const auto filtering = modesOf(group, Mode::OPT_OUT_FILTERING);
  if (optOut.empty() || filtering.empty()) return false;

  const auto& current = config.request_policy_rollout_enforcement_mode();
  const auto present = [&current](ptoken::PolicyRolloutEnforcementMode mode) {
    return std::find(current.begin(), current.end(), mode) != current.end();
  };
  if (std::any_of(optOut.begin(), optOut.end(), present) || std::any_of(filtering.begin(), filtering.end(), present)) {
    return false;
  }
  // An opt-in for the group outranks the role's conditional opt-out. Each kind is represented by
  // its first mode; the empty check comes first because front() on an empty vector is undefined.
  for (Mode::Enum optIn : {Mode::DISCOVERY_OPT_IN, Mode::TESTING_EARLY_OPT_IN, Mode::HARD_ENFORCEMENT_OPT_IN}) {
    const auto modes = modesOf(group, optIn);
    if (!modes.empty() && present(modes.front())) return false;
  }
  const auto& listed = role.conditional_opt_out_of_launch_group();
  if (std::find(listed.begin(), listed.end(), group) == listed.end()) return false;

  for (ptoken::PolicyRolloutEnforcementMode mode : filtering) {
    logging::Infof("Setting %s mode due to launch group %s in default config.", core::schema::EnumValueName(mode),
                   core::schema::EnumValueName(group));
    config.add_request_policy_rollout_enforcement_mode(mode);
  }
  // One tag covers the whole list, so modes that an earlier source gave are tagged INTRINSIC too.
  config.set_request_policy_rollout_enforcement_mode_source(PrivacyContextDefaultConfig::INTRINSIC);
  // Repeats are dropped across the whole list, not just among the added modes: [3, 5, 3] plus 11
  // becomes [3, 5, 3, 11] and then [3, 5, 11].
  dedupKeepFirst(*config.mutable_request_policy_rollout_enforcement_mode());
  return true;
}

}  // namespace privacycontextdefaults
