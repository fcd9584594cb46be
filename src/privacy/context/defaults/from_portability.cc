// The portability builder of the default configuration, in the order of its
// steps.
#include "privacy/context/defaults/from_portability.h"

#include <cstdint>

#include "privacy/context/defaults/breakglass_queue.h"
#include "privacy/context/defaults/builder_steps.h"
#include "privacy/context/defaults/field_setters.h"
#include "privacy/context/defaults/normalize.h"
#include "privacy/context/proto/policy_breakglass.pb.h"
#include "privacy/context/proto/privacy_attributes_setter.pb.h"
#include "privacy/context/proto/privacy_context_bitfield.pb.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/context/proto/privacy_context_portability.pb.h"
#include "privacy/data_governance/attributes/proto/ddt.pb.h"
#include "privacy/ptoken/public/core/logical_policy.pb.h"
#include "privacy/ptoken/public/core/request_context_defs.pb.h"
#include "privacy/rollouts/proto/policy_rollout_enforcement_mode.pb.h"

namespace privacycontextdefaults {
namespace {

using privacy::context::PrivacyAttributesSetter;
using privacy::context::PrivacyContextDefaultConfig;
using privacy::context::PrivacyContextPortability;
using PortabilitySource = PrivacyContextDefaultConfig::Source;

// Written as numbers: both are deprecated values.
constexpr int kDma52GlobalRampup = 1;    // DMA52_GLOBAL_RAMPUP
// Both values are compared with the raw integer of each mode in applyRolloutModes. Value 1 leaves
// the loop early, while value 2 is written to two lists.
constexpr int kDma52ExplicitOptIn = 2;   // DMA52_EXPLICIT_OPT_IN

// Global ramp-up goes to its own list; the explicit opt-in also enforces
// DMA52; every mode but global ramp-up goes into the modes.
bool applyRolloutModes(const PrivacyContextPortability& portability, PortabilitySource src,
                       PrivacyContextDefaultConfig& config) {
  // With no modes, both lists and their source tags stay as an earlier source left them.
  if (portability.request_policy_rollout_enforcement_mode_size() == 0) return false;
  for (int mode : portability.request_policy_rollout_enforcement_mode()) {
    const auto value = static_cast<ptoken::PolicyRolloutEnforcementMode>(mode);
    // For modes [1, 2, 2, X] the loop gives a global ramp-up list of [1], an enforcement list of
    // [DMA52, DMA52] and modes of [2, 2, X]. The caller's dedup then cuts the last two to [DMA52]
    // and [2, X].
    if (mode == kDma52GlobalRampup) {
      config.add_request_policy_global_rampup(value);
      config.set_request_policy_global_rampup_source(src);
      continue;
    }
    if (mode == kDma52ExplicitOptIn) {
      config.add_request_policy_enforcement(ptoken::LogicalPolicy::DMA52);
      config.set_request_policy_enforcement_source(src);
    }
    // Appends after the modes already in `config`, so the tag ends up covering a merged list and
    // not just the new entries.
    config.add_request_policy_rollout_enforcement_mode(value);
    config.set_request_policy_rollout_enforcement_mode_source(src);
  }
  return true;
}

// New exemptions from the two policy lists (the second still evaluated),
// policy 0 skipped, one per policy.
bool applyBreakglass(const PrivacyContextPortability& portability, PortabilitySource src,
                     PrivacyContextDefaultConfig& config) {
  // Only two empty lists mean "nothing said". A list of [0] passes this check, adds nothing below,
  // and so replaces the earlier exemptions with an empty list.
  if (portability.policies_breakglass_size() == 0 && portability.policies_breakglass_still_evaluated_size() == 0) {
    return false;
  }
  // Built from scratch, so earlier exemptions and their reasons do not survive the assignment
  // below.
  PolicyBreakglassList exemptions;
  for (int policy : portability.policies_breakglass()) {
    if (policy == ptoken::LogicalPolicy::UNSPECIFIED) continue;
    exemptions.Add()->set_policy(static_cast<ptoken::LogicalPolicy_Enum>(policy));
  }
  // A policy in both lists is in `exemptions` twice at this point, once plain and once evaluated.
  // The dedup below has to bring that down to one entry.
  for (int policy : portability.policies_breakglass_still_evaluated()) {
    if (policy == ptoken::LogicalPolicy::UNSPECIFIED) continue;
    privacy::context::PolicyBreakglass& entry = *exemptions.Add();
    entry.set_policy(static_cast<ptoken::LogicalPolicy_Enum>(policy));
    entry.set_evaluated(true);
  }
  *config.mutable_policies_breakglass() = dedupPolicyBreakglass(exemptions);
  // Tagged even when the result is empty, which records the source that cleared the list.
  config.set_policies_breakglass_source(src);
  return true;
}

// The setter's source pipeline is already a hash; only that member of its
// one-of counts.
bool applySourcePipeline(const PrivacyContextPortability& portability, PortabilitySource src,
                         PrivacyContextDefaultConfig& config) {
  if (!portability.has_privacy_attributes_setter()) return false;
  const PrivacyAttributesSetter& setter = portability.privacy_attributes_setter();
  // Without this check a setter holding another member would read as the default 0 here, and that
  // 0 would be stored as a hash.
  if (setter.source_case() != PrivacyAttributesSetter::kSourcePipelineGuri) return false;
  config.set_source_pipeline_guri_hash(setter.source_pipeline_guri());
  config.set_source_pipeline_guri_hash_source(src);
  return true;
}

// The player and end-user attributes: the two flags only when true, the
// other two whenever present.
bool applyRequestFlags(const PrivacyContextPortability& portability, PortabilitySource src,
                       PrivacyContextDefaultConfig& config) {
  bool changed = false;
  // False and absent look the same here, so an earlier true keeps both its value and its tag.
  if (portability.origin_is_end_user()) {
    config.set_origin_is_end_user(true);
    config.set_origin_is_end_user_source(src);
    changed = true;
  }
  // Tested by presence, so an explicit false is stored and can override an earlier true.
  if (portability.has_murrel_guest_mode_enabled()) {
    config.set_murrel_guest_mode_enabled(portability.murrel_guest_mode_enabled());
    config.set_murrel_guest_mode_enabled_source(src);
    changed = true;
  }
  // Also by presence: enumerator 0 is stored and tagged like any other value.
  if (portability.has_quenby_privacy_enhanced_player_type()) {
    config.set_quenby_privacy_enhanced_player_type(portability.quenby_privacy_enhanced_player_type());
    config.set_quenby_privacy_enhanced_player_type_source(src);
    changed = true;
  }
  if (portability.quenby_autoplay_embedded_playback()) {
    config.set_quenby_autoplay_embedded_playback(true);
    config.set_quenby_autoplay_embedded_playback_source(src);
    changed = true;
  }
  return changed;
}

// Both strings taken whole, no merge with earlier bits; a missing value
// string becomes an empty, present one.
bool applyBitfield(const PrivacyContextPortability& portability, PortabilitySource src,
                   PrivacyContextDefaultConfig& config) {
  // The set string decides alone; a value string that comes without it is ignored.
  if (portability.bitfield_set().empty()) return false;
  config.set_bitfield_set(portability.bitfield_set());
  // Written even when the record has no value string, so that an old value string never stays
  // paired with the new set string.
  config.set_bitfield_value(portability.bitfield_value());
  config.set_bitfield_set_source(src);
  config.set_bitfield_value_source(src);
  return true;
}

}  // namespace

// Each step writes its own fields with their tags and reports whether it wrote. The reports are
// gathered with `|=`, which always runs the call on its right; a short-circuiting `||` would skip
// the later steps after the first change.
void setDefaultsFromPrivacyContextPortability(const PrivacyContextPortability& portability, PortabilitySource src,
                                              PrivacyContextDefaultConfig& config) {
  // Must come before any write, so that a refused source leaves `config` untouched.
  if (!sourceTakesPrecedence(src, config)) return;
  // Logged before it is known whether anything changes, so a record holding only a timestamp is
  // logged too.
  logProcessingUpdate(src);

  bool changed = false;
  // Presence decides, so product 0 counts as a change.
  if (portability.has_origin_associated_product_id()) {
    setOriginProductID(portability.origin_associated_product_id(), src, config);
    changed = true;
  }
  changed |= setProcessingPurpose(enumNumbers(portability.processing_purpose()), src, config);
  if (portability.has_dma52_cross_use_offered_together()) {
    config.set_dma52_cross_use_offered_together(portability.dma52_cross_use_offered_together());
    config.set_dma52_cross_use_offered_together_source(src);
    changed = true;
  }
  changed |= setAdsProcessingPurpose(enumNumbers(portability.ads_processing_purpose()), src, config);
  // Compared by value, so an explicit unspecified type is the same as none and keeps the earlier
  // one.
  if (portability.dma52_processing_type() != ptoken::PROCESSING_TYPE_UNSPECIFIED) {
    config.set_dma52_processing_type(portability.dma52_processing_type());
    config.set_dma52_processing_type_source(src);
    changed = true;
  }
  changed |= applyRolloutModes(portability, src, config);
  // Repeats go whether or not anything was appended; the global ramp-up list
  // keeps its repeats.
  dedupKeepFirst(*config.mutable_request_policy_rollout_enforcement_mode());
  // Needed because every explicit opt-in mode appends DMA52 again, and an earlier source may
  // already have put it there.
  dedupKeepFirst(*config.mutable_request_policy_enforcement());
  changed |= applyBreakglass(portability, src, config);
  changed |= applySourcePipeline(portability, src, config);
  if (portability.has_ddt()) {
    // A copy: nothing relies on sharing the record.
    *config.mutable_ddt_context() = portability.ddt();
    // The record above replaces the earlier one whole, so one tag is right for all of it.
    config.set_ddt_context_source(src);
    changed = true;
  }
  changed |= applyRequestFlags(portability, src, config);
  changed |= applyBitfield(portability, src, config);
  // The deferred purposes go in with the semantic purpose because their fate depends on it: a
  // purpose other than deferred enforcement empties them.
  changed |= setSemanticPurpose(portability.semantic_purpose(), enumNumbers(portability.deferred_semantic_purposes()),
                                src, config);
  // Bitset 3 has bit 0 set and gives the consent; bitset 2 does not and writes nothing. A clear
  // bit never stores false, so an earlier consent stays. The one is 64 bits wide to match the
  // bitset.
  if (portability.has_cuot_policies_bitset() &&
      (portability.cuot_policies_bitset() & (uint64_t{1} << privacy::context::CSD_CUOT)) != 0) {
    config.set_consent_for_sensitive_data_cross_use_offered_together(true);
    config.set_consent_for_sensitive_data_cross_use_offered_together_source(src);
    changed = true;
  }
  // Kept for last and conditional: an update that wrote nothing must not raise the source that
  // later updates are measured against.
  if (changed) config.set_source(src);
}

}  // namespace privacycontextdefaults
