// The data-protection attributes builder of the default configuration, in the
// order of its steps.
#include "privacy/context/defaults/from_data_protection_attributes.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "pellar/common/data_protection_attributes.pb.h"
#include "privacy/context/attributes_setter/attributesetterutils.h"
#include "privacy/context/bitfield_internal/bitfieldprivacycontextdefaultconfig.h"
#include "privacy/context/core/policybreakglassutil.h"
#include "privacy/context/defaults/breakglass_queue.h"
#include "privacy/context/defaults/builder_steps.h"
#include "privacy/context/defaults/field_setters.h"
#include "privacy/context/defaults/normalize.h"
#include "privacy/context/defaults/policy_modes.h"
#include "privacy/context/proto/policy_breakglass.pb.h"
#include "privacy/context/proto/privacy_context_bitfield.pb.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/ptoken/public/core/logical_policy.pb.h"
#include "privacy/ptoken/public/core/request_context_defs.pb.h"
#include "privacy/rollouts/proto/policy_rollout_enforcement_mode.pb.h"
#include "privacy/rollouts/proto/rollout_signal.pb.h"
#include "privacy/rollouts/rolloutsignalmapping/rolloutsignalmapping.h"
#include "security/credentials/proto/authenticator.pb.h"

namespace privacycontextdefaults {
namespace {

using pellar::DataProtectionAttributes;
using privacy::context::PrivacyContextDefaultConfig;
using ConfigSource = PrivacyContextDefaultConfig::Source;
using RolloutMode = ptoken::PolicyRolloutEnforcementMode;
using PolicyValue = ptoken::LogicalPolicy_Enum;
using ModeMapping = std::optional<RolloutMode> (*)(PolicyValue);

// The modes the flag-like fields append, in this order. Written as numbers:
// DMA52_EXPLICIT_OPT_IN (2) is a deprecated value.
//
// DMA52_EXPLICIT_OPT_IN, DMA52_WAVE3_EARLY_ENFORCEMENT,
// DMA52_WAVE4_TESTING_EARLY_OPT_IN.
constexpr std::initializer_list<int> kUpcomingPoliciesModes = {2, 6, 27};
// The same and CSD_WAVE1_TESTING_EARLY_OPT_IN.
constexpr std::initializer_list<int> kAllUpcomingPoliciesModes = {2, 6, 27, 21};
// DMA52_WAVE3_EARLY_ENFORCEMENT, then DMA52_EXPLICIT_OPT_IN.
constexpr std::initializer_list<int> kWave3Dma52ProdEarlyModes = {6, 2};
// DMA52_WAVE3_OPT_IN.
constexpr std::initializer_list<int> kWave3Dma52ProdModes = {8};
// OPT_OUT_ALL_ONGOING_ROLLOUTS.
constexpr std::initializer_list<int> kOptOutAllOngoingRolloutsModes = {25};

// The fields the record marks deprecated. Older jobs still set them, so the
// builder reads them; only this function calls their accessors, and the
// warning those calls raise is turned off here alone. The lists borrow from
// the record.
struct deprecatedFields {
  // Policies in the record's own order, repeats included. appendExplicitEnforcement drops the ones
  // that have no mode.
  std::span<const int> requestPolicyEnforcement;
  std::span<const int> optout;
  std::span<const int> optoutFromFiltering;
  std::span<const int> discoveryOptIn;
  std::span<const int> globalRampup;
  // Whether the field is present, not what it says: a record with enforce_wave3_dma52_prod_early
  // set to false still gets the modes 6 and 2.
  bool hasWave3Dma52ProdEarly = false;
  bool hasWave3Dma52Prod = false;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The spans stay valid only while `attrs` lives and its lists are not modified, so a temporary
// must not be passed here. The builder keeps its record by const reference for the whole call,
// which covers every later use of the result.
deprecatedFields readDeprecatedFields(const DataProtectionAttributes& attrs) {
  return deprecatedFields{
      .requestPolicyEnforcement = enumNumbers(attrs.request_policy_enforcement()),
      .optout = enumNumbers(attrs.request_policy_enforcement_optout()),
      .optoutFromFiltering = enumNumbers(attrs.request_policy_enforcement_optout_from_filtering()),
      .discoveryOptIn = enumNumbers(attrs.request_policy_enforcement_discovery_opt_in()),
      .globalRampup = enumNumbers(attrs.request_policy_global_rampup()),
      .hasWave3Dma52ProdEarly = attrs.has_enforce_wave3_dma52_prod_early(),
      .hasWave3Dma52Prod = attrs.has_enforce_wave3_dma52_prod(),
  };
}
#pragma GCC diagnostic pop

// There is one source for the whole list, not one per mode. Modes kept from an earlier record
// therefore take on the source of the latest record that touched the list.
void tagModes(ConfigSource src, PrivacyContextDefaultConfig& config) {
  config.set_request_policy_rollout_enforcement_mode_source(src);
}

// Modes already in the list are not looked for. With [8, 3, 8] in the configuration and the bundle
// {8}, the list becomes [8, 3, 8, 8], and dedupKeepFirst at the end of the builder brings it to
// [8, 3].
void appendModes(std::initializer_list<int> modes, ConfigSource src, PrivacyContextDefaultConfig& config) {
  for (int mode : modes) config.add_request_policy_rollout_enforcement_mode(static_cast<RolloutMode>(mode));
  tagModes(src, config);
}

// The origin product, purposes, cross use, post-access filtering and
// the source pipeline's hash.
bool applyProductAndPurposes(const DataProtectionAttributes& attrs, ConfigSource src,
                             PrivacyContextDefaultConfig& config) {
  // Collects whether any step wrote something. The builder turns the result into the
  // configuration's new `source`, so a step that writes without reporting it would leave the old
  // precedence in place.
  bool changed = false;
  // Presence is tested, so an explicit product ID of 0 is stored and counts as a change.
  if (attrs.has_default_product_id()) {
    setOriginProductID(attrs.default_product_id(), src, config);
    changed = true;
  }
  // The plain purposes go first and the approved ones second, because an approved list in the same
  // record has to replace the plain one. `|=` also makes every setter run, where `||` would skip
  // the rest after the first change.
  changed |= setProcessingPurpose(enumNumbers(attrs.processing_purpose()), src, config);
  changed |= setApprovedProcessingPurpose(attrs.approved_attributes(), src, config);
  changed |= setAdsProcessingPurpose(enumNumbers(attrs.ads_processing_purpose()), src, config);
  // A present false is copied as false, which stays distinct from a field that was never given.
  if (attrs.has_dma52_cross_use_offered_together()) {
    config.set_dma52_cross_use_offered_together(attrs.dma52_cross_use_offered_together());
    config.set_dma52_cross_use_offered_together_source(src);
    changed = true;
  }
  // The approval ID itself is not stored. Its presence alone turns filtering on, so an ID of 0
  // does so too.
  if (attrs.has_dma52_post_access_filtering_approval_id()) {
    config.set_post_access_filtering(true);
    config.set_post_access_filtering_source(src);
    changed = true;
  }
  // The configuration gets the hash and not the text, so the pipeline's name cannot be read back
  // from it.
  if (attrs.has_source_pipeline_guri()) {
    config.set_source_pipeline_guri_hash(attributesetterutils::Hash(attrs.source_pipeline_guri()));
    config.set_source_pipeline_guri_hash_source(src);
    changed = true;
  }
  return changed;
}

// A non-empty opt-out list replaces the modes `isReplaced`
// picks by the modes of its policies.
bool replaceOptoutModes(std::span<const int> policies, bool (*isReplaced)(RolloutMode), ModeMapping mapping,
                        ConfigSource src, PrivacyContextDefaultConfig& config) {
  // An absent list must leave both the earlier opt-outs and their source untouched, so this
  // returns before the tag is set.
  if (policies.empty()) return false;
  // Tagged before any policy is looked at, because a non-empty list counts even if it yields no
  // mode. With [DMA52_OPT_OUT] in place, a list holding just UNSPECIFIED leaves no modes, the new
  // source and a result of true.
  tagModes(src, config);
  auto* modes = config.mutable_request_policy_rollout_enforcement_mode();
  // Removal comes before the appends, since `isReplaced` would also pick the new modes. From
  // [DMA52_OPT_OUT, DMA52_DISCOVERY_OPT_IN] and the policy DMA52, the list goes to
  // [DMA52_DISCOVERY_OPT_IN] and then to [DMA52_DISCOVERY_OPT_IN, DMA52_OPT_OUT]. The modes that
  // stay keep their order.
  modes->erase(std::remove_if(modes->begin(), modes->end(),
                              [isReplaced](int mode) { return isReplaced(static_cast<RolloutMode>(mode)); }),
               modes->end());
  for (int policy : policies) {
    if (policy == ptoken::LogicalPolicy::UNSPECIFIED) continue;
    // A policy the mapping has no mode for is passed over without a log record.
    if (const auto mode = mapping(static_cast<PolicyValue>(policy))) {
      config.add_request_policy_rollout_enforcement_mode(*mode);
    }
  }
  return true;
}

// The discovery opt-in modes.
bool appendDiscoveryModes(std::span<const int> policies, ConfigSource src, PrivacyContextDefaultConfig& config) {
  // Unlike the opt-outs, this adds to the modes without removing earlier ones, and it reports a
  // change only when a policy had a mode.
  bool changed = false;
  for (int policy : policies) {
    const auto mode = getDiscoveryPolicyRolloutEnforcementModeForPolicy(static_cast<PolicyValue>(policy));
    if (!mode) continue;
    config.add_request_policy_rollout_enforcement_mode(*mode);
    // Tagged inside the loop so that a list in which no policy has a mode leaves the earlier
    // source standing.
    tagModes(src, config);
    changed = true;
  }
  return changed;
}

// The global ramp-up modes go to their own list, not to the modes.
bool appendGlobalRampup(std::span<const int> policies, ConfigSource src, PrivacyContextDefaultConfig& config) {
  bool changed = false;
  for (int policy : policies) {
    const auto mode = getGlobalRampupPolicyRolloutEnforcementModeForPolicy(static_cast<PolicyValue>(policy));
    if (!mode) continue;
    // The mode list and its source are not touched here. DMA52 and OPT_IN_PURPOSE_CONSENT given
    // together add the single ramp-up mode 1, since the second has none.
    config.add_request_policy_global_rampup(*mode);
    config.set_request_policy_global_rampup_source(src);
    changed = true;
  }
  return changed;
}

// All bits share these two sources, so writing one bit retags the others as well. The mask of set
// bits and the values are tagged together because they are written as a pair.
void tagBitfield(ConfigSource src, PrivacyContextDefaultConfig& config) {
  config.set_bitfield_set_source(src);
  config.set_bitfield_value_source(src);
}

// A present value is written into the bit, false as a set false.
bool applyAdsAssociated(const DataProtectionAttributes& attrs, ConfigSource src, PrivacyContextDefaultConfig& config) {
  if (!attrs.has_is_ads_associated()) return false;
  // False is recorded as known to be false: bit 12 is byte 1, mask 0x10, so the set mask gets 0x10
  // there while the value byte stays 0. applyBit treats false differently and clears the bit from
  // both.
  bitfieldprivacycontextdefaultconfig::SetBitfieldValue(&config, privacy::context::IS_ADS_ASSOCIATED,
                                                        attrs.is_ads_associated());
  tagBitfield(src, config);
  return true;
}

// Policies with an explicit-enforcement mode go into both lists;
// the others into neither.
bool appendExplicitEnforcement(std::span<const int> policies, ConfigSource src, PrivacyContextDefaultConfig& config) {
  bool changed = false;
  for (int policy : policies) {
    // The mode decides for both lists, which keeps them in step: a policy is never listed as
    // enforced without its mode having been added. DMA52 gives mode 2 here.
    const auto mode = getEeePolicyRolloutEnforcementModeForPolicy(static_cast<PolicyValue>(policy));
    if (!mode) continue;
    config.add_request_policy_rollout_enforcement_mode(*mode);
    tagModes(src, config);
    config.add_request_policy_enforcement(static_cast<PolicyValue>(policy));
    config.set_request_policy_enforcement_source(src);
    changed = true;
  }
  return changed;
}

// The fixed bundles of the flag-like fields; presence counts,
// whatever the value.
bool appendUpcomingPolicyBundles(const DataProtectionAttributes& attrs, const deprecatedFields& deprecated,
                                 ConfigSource src, PrivacyContextDefaultConfig& config) {
  // The order of these blocks shows in the result, because the later dedup keeps the first of each
  // repeat. Upcoming DMA52 plus wave 3 early appends 2, 6, 27, 6, 2 and ends as [2, 6, 27], while
  // wave 3 early alone ends as [6, 2].
  bool changed = false;
  for (int policy : attrs.enforce_upcoming_policies_nonprod()) {
    // Other policies in this list have no bundle and are ignored. DMA52 given twice appends its
    // bundle twice, which the dedup undoes.
    if (policy != ptoken::LogicalPolicy::DMA52) continue;
    appendModes(kUpcomingPoliciesModes, src, config);
    changed = true;
  }
  if (attrs.has_enforce_all_upcoming_policies_nonprod()) {
    appendModes(kAllUpcomingPoliciesModes, src, config);
    changed = true;
  }
  if (deprecated.hasWave3Dma52ProdEarly) {
    appendModes(kWave3Dma52ProdEarlyModes, src, config);
    changed = true;
  }
  if (deprecated.hasWave3Dma52Prod) {
    appendModes(kWave3Dma52ProdModes, src, config);
    changed = true;
  }
  return changed;
}

// Each signal's modes for the defaults, in the order returned; a
// signal without modes is logged and skipped.
bool appendRolloutSignalModes(const DataProtectionAttributes& attrs, ConfigSource src,
                              PrivacyContextDefaultConfig& config) {
  bool changed = false;
  for (const privacy::rollouts::RolloutSignal& signal : attrs.rollout_signals()) {
    const auto modes = rolloutsignalmapping::GetPolicyRolloutEnforcementModesForDefaults(signal);
    // An error is confined to its own signal: the loop goes on, and modes from the signals around
    // it are still applied.
    if (!modes.ok()) {
      logging::Errorf("Unsupported rollout signal: %v. Failed to get modes: %v", signal.ShortDebugString(),
                      modes.error());
      continue;
    }
    // Success with no modes is not an error. It logs nothing, and it must not retag the list or
    // count as a change.
    if (modes->empty()) continue;
    for (RolloutMode mode : *modes) config.add_request_policy_rollout_enforcement_mode(mode);
    tagModes(src, config);
    changed = true;
  }
  return changed;
}

// The reasons as the names of their set fields, never their values: a manual
// reason is free text and stays out of the log.
std::vector<std::string> reasonKinds(const privacy::context::PolicyBreakglass& entry) {
  std::vector<std::string> kinds;
  for (const security::credentials::DataAccessReason& reason : entry.reasons()) {
    // With no reason set the case is 0, which is no field's number, so the lookup gives null and
    // the entry is shown as "{}".
    const auto* field = reason.GetDescriptor()->FindFieldByNumber(reason.reason_case());
    kinds.push_back(field != nullptr ? field->name() : "{}");
  }
  return kinds;
}

// The caller holds prevTallyzQueueLock. The export queue starts over, kept
// as the previous queue; the record's valid entries replace the
// configuration's exemptions and are exported with their justifications.
void replaceBreakglass(const DataProtectionAttributes& attrs, ConfigSource src, PrivacyContextDefaultConfig& config) {
  // The queue has to be copied before it is cleared. What prevTallyzQueue held until now is
  // dropped, so one earlier generation is kept.
  prevTallyzQueue = GetJustifications();
  ClearTallyzQueue();
  // Cleared before validation, so a record whose entries are all rejected leaves no exemptions
  // rather than the earlier ones.
  config.clear_policies_breakglass();
  for (const privacy::context::PolicyBreakglass& entry : attrs.policies_breakglass()) {
    // Checked ahead of the reasons, so an entry without a policy is dropped silently even when its
    // reasons are invalid too.
    if (entry.policy() == ptoken::LogicalPolicy::UNSPECIFIED) continue;
    // An entry stands or falls as a whole: one invalid reason among several valid ones drops it
    // from both the configuration and the queue.
    auto justifications = policybreakglassutil::CreateValidatedJustifications(entry.reasons());
    if (!justifications.ok()) {
      logging::Warningf("Invalid breakglass reason: %v, error: %s", reasonKinds(entry),
                        justifications.error().Message());
      continue;
    }
    // Exported entry by entry, before the dedup below. Two valid entries for DMA52 thus both reach
    // the queue while the configuration keeps one of them.
    ExportBreakglassJustifications(
        entry.policy(),
        std::make_shared<const std::vector<policybreakglassutil::BreakGlassReason>>(std::move(*justifications)),
        entry.evaluated());
    *config.add_policies_breakglass() = entry;
  }
  *config.mutable_policies_breakglass() = dedupPolicyBreakglass(config.policies_breakglass());
  config.set_policies_breakglass_source(src);
}

// A present value: true sets the bit, false leaves it unset.
bool applyBit(bool given, bool value, int index, ConfigSource src, PrivacyContextDefaultConfig& config) {
  // An absent field leaves the bit and the bitfield's sources as an earlier record set them.
  if (!given) return false;
  if (value) {
    bitfieldprivacycontextdefaultconfig::SetBitfieldValue(&config, index, true);
  } else {
    // With bit 21 on, false takes 0x20 out of byte 2 of both the set mask and the values, so the
    // bit reads as not given rather than as false.
    bitfieldprivacycontextdefaultconfig::ClearBitfieldValue(&config, index);
  }
  tagBitfield(src, config);
  return true;
}

}  // namespace

void setDefaultsFromDataProtectionAttributes(const DataProtectionAttributes& attrs, ConfigSource src,
                                             PrivacyContextDefaultConfig& config) {
  // This comes before everything else because the steps below write at once and nothing rolls them
  // back.
  if (!sourceTakesPrecedence(src, config)) return;
  logProcessingUpdate(src);
  const deprecatedFields deprecated = readDeprecatedFields(attrs);

  bool changed = applyProductAndPurposes(attrs, src, config);
  // The opt-outs run before the steps that append, so they remove just what the configuration
  // already held. Run after appendRolloutSignalModes, they would also take out a DMA52_OPT_OUT
  // that a rollout signal of this same record had added.
  changed |=
      replaceOptoutModes(deprecated.optout, isOptoutMode, getOptoutPolicyRolloutEnforcementModeForPolicy, src, config);
  changed |= replaceOptoutModes(deprecated.optoutFromFiltering, isOptoutFilteringMode,
                                getOptoutFromFilteringPolicyRolloutEnforcementModeForPolicy, src, config);
  changed |= appendDiscoveryModes(deprecated.discoveryOptIn, src, config);
  changed |= appendGlobalRampup(deprecated.globalRampup, src, config);
  changed |= applyAdsAssociated(attrs, src, config);
  changed |= appendExplicitEnforcement(deprecated.requestPolicyEnforcement, src, config);
  changed |= appendUpcomingPolicyBundles(attrs, deprecated, src, config);
  changed |= appendRolloutSignalModes(attrs, src, config);
  // Here the value counts, not the presence: an explicit false appends nothing.
  if (attrs.opt_out_all_ongoing_rollouts()) {
    appendModes(kOptOutAllOngoingRolloutsModes, src, config);
    changed = true;
  }
  // Repeats go whether or not anything was appended; neither list is sorted.
  dedupKeepFirst(*config.mutable_request_policy_rollout_enforcement_mode());
  dedupKeepFirst(*config.mutable_request_policy_enforcement());

  // UNSPECIFIED cannot be used to reset a type set earlier; it is treated like an absent field.
  if (attrs.dma52_processing_type() != ptoken::PROCESSING_TYPE_UNSPECIFIED) {
    config.set_dma52_processing_type(attrs.dma52_processing_type());
    config.set_dma52_processing_type_source(src);
    changed = true;
  }
  // Held to the end of the call once taken.
  std::unique_lock<std::mutex> prevQueueLock(prevTallyzQueueLock, std::defer_lock);
  if (attrs.policies_breakglass_size() > 0) {
    // replaceBreakglass relies on this lock for prevTallyzQueue. The mutex is not recursive, so a
    // caller that already holds it must not pass a record with break-glass entries.
    prevQueueLock.lock();
    replaceBreakglass(attrs, src, config);
    // True even if every entry was skipped, since the old exemptions, the queue and the source
    // have been replaced by then.
    changed = true;
  }
  // Both fields go in together because the purpose decides whether the deferred ones are kept:
  // they are copied for deferred enforcement and dropped for another purpose.
  changed |= setSemanticPurpose(attrs.semantic_purpose(), enumNumbers(attrs.deferred_semantic_purposes()), src, config);
  // The list is replaced as a whole, not merged, and an empty one leaves the earlier defaults
  // alone.
  if (attrs.dark_launch_defaults_size() > 0) {
    *config.mutable_dark_launch_defaults() = attrs.dark_launch_defaults();
    config.set_dark_launch_defaults_source(src);
    changed = true;
  }
  changed |= applyBit(attrs.has_is_limited_manual_access(), attrs.is_limited_manual_access(),
                      privacy::context::IS_LIMITED_MANUAL_ACCESS, src, config);
  changed |= applyBit(attrs.has_is_vcp_infra(), attrs.is_vcp_infra(), privacy::context::IS_VELMOR_CLOUD_PLATFORM_INFRA,
                      src, config);
  if (attrs.has_csd_cross_use_offered_together()) {
    config.set_consent_for_sensitive_data_cross_use_offered_together(attrs.csd_cross_use_offered_together());
    config.set_consent_for_sensitive_data_cross_use_offered_together_source(src);
    changed = true;
  }
  // Set once, after the steps, because the next call's precedence check reads it. A record that
  // changed nothing leaves the old value, so a lower source can still apply afterwards.
  if (changed) config.set_source(src);

  // Not a change: it leaves `source` alone.
  if (attrs.conditional_opt_out_of_launch_group_size() > 0) {
    *config.mutable_conditional_opt_out_of_launch_group() = attrs.conditional_opt_out_of_launch_group();
    // Sorts and drops repeats: [DMA52_WAVE3, OPT_IN_PURPOSE_CONSENT_WAVE1, DMA52_WAVE3] becomes
    // [OPT_IN_PURPOSE_CONSENT_WAVE1, DMA52_WAVE3].
    normalize(*config.mutable_conditional_opt_out_of_launch_group());
    config.set_conditional_opt_out_of_launch_group_source(src);
  }
}

}  // namespace privacycontextdefaults
