// The process defaults on an outgoing privacy context, attribute by
// attribute; a value a caller or an upstream service decided is never
// overridden.
#include "privacy/context/privacycontext/maybe_apply_defaults.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "perftools/tracing/trace/trace.h"
#include "privacy/context/attributes_setter/light/setattributesetterlight.h"
#include "privacy/context/bitfield_internal/bitfieldprequestcontext.h"
#include "privacy/context/core/configurationregistry.h"
#include "privacy/context/defaults/defaults.h"
#include "privacy/context/defaults/normalize.h"
#include "privacy/context/defaults/outgoing_readers.h"
#include "privacy/context/maybeapplydefaults/maybeapplydefaults.h"
#include "privacy/context/privacycontext/dark_launch_defaults.h"
#include "privacy/context/privacycontext/maybe_do_trace.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/context/semantic_purpose/semanticpurposemap.h"
#include "privacy/context/traceprivacycontextdelta/traceprivacycontextdelta.h"
#include "util/rate/sometimes.h"

namespace privacycontext {
namespace {

using privacy::context::PrivacyContext;
using privacy::context::PrivacyContextDefaultTraceInfo;
using Delta = traceprivacycontextdelta::Delta;

constexpr int kProvisionOfServiceInfrastructure = 18;
// As the sole entry of a list this value opts out of the processing purpose defaults. In a longer
// list it is filtered out once defaults are merged in.
constexpr int kProcessingPurposeNothing = 21;
constexpr int kDataUsageNone = 0;
constexpr int kDma52 = 1;
constexpr int kDma52GlobalRampup = 1;
constexpr int kAllowEnforcementWithoutConsentBit = 3;
constexpr int kVcpInfraBit = 20;
constexpr int kLimitedManualAccessBit = 21;
// A mask, ORed straight into cuot_policies_bitset, unlike the bit constants above, which are
// handed to SetBitfieldValue.
constexpr uint64_t kCsdCuotBit = 1;
constexpr trace::Chan kDefaultTraceChannel = 31;

// Shared by the whole process, so a setter that fails on every request logs about once a minute
// rather than once per call.
rate::Sometimes setPosiSetterDebugLogRate(rate::Sometimes::Rules{.Interval = std::chrono::seconds(60)});

// The record as one entry on channel 31 with an empty key, in its multi-line
// text form.
void traceDefaultInfo(trace::Span* span, PrivacyContextDefaultTraceInfo::DefaultConfigurationInactiveReason reason,
                      std::optional<int32_t> existingProductID = std::nullopt) {
  PrivacyContextDefaultTraceInfo info;
  info.set_inactive_reason(reason);
  if (existingProductID) info.set_existing_product_id(*existingProductID);
  trace::Log(span, kDefaultTraceChannel, "", info.DebugString());
}

bool contains(const google::protobuf::RepeatedField<int>& list, int value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The list's values from position `from` on moved before the others; then the
// repeats dropped (first kept) and, with `keep`, the values it refuses. In
// place: nothing is allocated beyond the list's own growth.
void moveToFrontAndNormalize(google::protobuf::RepeatedField<int>& list, int from, bool (*keep)(int) = nullptr) {
  // `from` must lie between 0 and the list's size. With [5, 7, 18, 5] and from = 2 the rotation
  // gives [18, 5, 5, 7], and dropping repeats leaves [18, 5, 7].
  std::rotate(list.begin(), list.begin() + from, list.end());
  // Has to follow the rotation: the first copy is the one kept, so a value found in both parts
  // takes its place from the part moved to the front.
  privacycontextdefaults::dedupKeepFirst(list);
  if (keep != nullptr) {
    // remove_if only shifts the kept values forward; the erase below cuts off the leftover tail.
    auto kept = std::remove_if(list.begin(), list.end(), [keep](int v) { return !keep(v); });
    if (kept != list.end()) list.erase(kept, list.end());
  }
}

// `head` followed by the present list, repeats and refused values dropped,
// replacing it.
template <typename Head>
void prependAndNormalize(const Head& head, google::protobuf::RepeatedField<int>& list, bool (*keep)(int) = nullptr) {
  // Taken before anything is added, because it is the index where `head` begins and so the
  // rotation point. `head` must not be the list itself, since Reserve and Add may move the storage
  // being read. An empty `head` still gets the present values deduplicated and filtered.
  const int present = list.size();
  list.Reserve(present + static_cast<int>(head.size()));
  for (auto value : head) list.Add(static_cast<int>(value));
  moveToFrontAndNormalize(list, present, keep);
}

bool validProcessingPurpose(int purpose) { return purpose != 0 && purpose != kProcessingPurposeNothing; }
bool validAdsProcessingPurpose(int usage) { return usage != kDataUsageNone; }

void applyProductID(PrivacyContext& pc, bool hadID, bool traced, trace::Span* span) {
  ptoken::PRequestContext& prequest = *pc.mutable_prequest();
  const std::optional<int32_t> product = privacycontextdefaults::OriginProductID();
  // A context that already had an id on arrival is treated like a missing default: nothing is
  // written, and both cases trace the same reason.
  if (!product || hadID) {
    if (traced) traceDefaultInfo(span, PrivacyContextDefaultTraceInfo::REASON_CONFIG_NO_MATCH);
    return;
  }
  // Presence decides, not the value, so an explicitly set product id of 0 also blocks the default.
  // The trace record carries the existing id.
  if (prequest.has_origin_associated_product_id()) {
    if (traced) {
      traceDefaultInfo(span, PrivacyContextDefaultTraceInfo::REASON_EXISTING_ORIGIN_PRODUCT_ID,
                       prequest.origin_associated_product_id());
    }
    return;
  }
  prequest.set_origin_associated_product_id(*product);
  (void)setattributesetterlight::SetProductIDAttributeSetter(&pc);
  maybeDoTrace(traced, Delta::DEFAULT_ORIGIN_PRODUCT_ID, [&](Delta& d) { d.set_product_id(*product); }, span);
}

void applyProcessingPurposes(PrivacyContext& pc, const maybeapplydefaults::OutgoingPrivacyContextState& state,
                             bool traced, trace::Span* span) {
  auto& present = *pc.mutable_prequest()->mutable_processing_purpose();
  // Only a list of exactly [21] is an opt-out. It is emptied, and the early return also skips the
  // mapped semantic purpose and the two mapped bits further down. A list such as [21, 5] goes on
  // to the merge, where 21 is filtered out if there are defaults.
  if (present.size() == 1 && present[0] == kProcessingPurposeNothing) {
    present.Clear();
    maybeDoTrace(traced, Delta::SKIP_DEFAULT_PROCESSING_PURPOSE,
                 [](Delta& d) { d.set_processing_purpose(kProcessingPurposeNothing); }, span);
    return;
  }
  // The defaults are read onto the end of the present list, then moved before
  // it: no list of their own is built.
  const int presentCount = present.size();
  privacycontextdefaults::AppendProcessingPurpose(present);
  // Without configured defaults the list stays exactly as it came, with its repeats and refused
  // values.
  if (present.size() == presentCount) return;
  // Taken after the append, which may have moved the storage. It marks the border between present
  // values and defaults only until the rotation below, so everything that needs to tell the two
  // apart is worked out first.
  const auto defaultsBegin = present.begin() + presentCount;
  const bool infraPresent = std::find(present.begin(), defaultsBegin, kProvisionOfServiceInfrastructure) != defaultsBegin;
  const bool infraDefault = std::find(defaultsBegin, present.end(), kProvisionOfServiceInfrastructure) != present.end();
  std::vector<int> combined;
  if (traced) {
    // Copied before normalizing, defaults first, so the trace can show repeats and refused values
    // that the final list no longer has. Untraced requests skip the allocation.
    combined.assign(defaultsBegin, present.end());
    combined.insert(combined.end(), present.begin(), defaultsBegin);
  }
  moveToFrontAndNormalize(present, presentCount, validProcessingPurpose);

  std::optional<pattributes::SemanticPurpose> semantic;
  std::optional<bool> lma, vcpInfra;
  // A mapped value is looked up only if the state taken on entry says the attribute was not set.
  // The three results are held back and written at the end, after the trace records that mention
  // them.
  if (!state.SemanticPurposeWasSet) semantic = privacycontextdefaults::ProcessingPurposeMappedSemanticPurpose();
  if (!state.LmaWasSet) lma = privacycontextdefaults::IsMappedLimitedManualAccess();
  if (!state.VcpInfraWasSet) vcpInfra = privacycontextdefaults::IsMappedVcpInfra();

  // The setter is recorded only when the defaults brought this purpose in; if the caller already
  // had it, the attribution is left alone. A failure is logged and the purpose stays in the list.
  if (infraDefault && !infraPresent) {
    if (core::Error err = setattributesetterlight::SetPosiSetter(&pc)) {
      setPosiSetterDebugLogRate.Do([&] { logging::Infof("failed to set POSI setter: %v", err); });
    }
  }

  if (traced) {
    // With approved entries there is one record per entry, carrying its approval id. Otherwise
    // there is one per value of `combined`, which includes the values the caller had.
    if (privacycontextdefaults::HasApprovedProcessingPurpose()) {
      for (const auto& entry : privacycontextdefaults::ApprovedProcessingPurpose()) {
        maybeDoTrace(
            true, Delta::DEFAULT_PROCESSING_PURPOSE,
            [&](Delta& d) {
              d.set_processing_purpose(entry.has_processing_purpose() ? entry.processing_purpose() : 0);
              if (!entry.approval().document().empty()) {
                // Only the first approval document is looked at, and at most one of the two ids is
                // recorded.
                const auto& document = entry.approval().document(0);
                if (document.has_kesvane()) {
                  d.set_kesvane_approval_id(document.kesvane().id());
                } else if (document.has_harnis()) {
                  d.set_harnis_approval_id(document.harnis().id());
                }
              }
              if (semantic) d.set_injected_semantic_purpose(*semantic);
              if (lma) d.set_injected_limited_manual_access(*lma);
              if (vcpInfra) d.set_injected_velmor_cloud_platform_infrastructure(*vcpInfra);
            },
            span);
      }
    } else {
      for (int purpose : combined) {
        maybeDoTrace(true, Delta::DEFAULT_PROCESSING_PURPOSE, [&](Delta& d) { d.set_processing_purpose(purpose); },
                     span);
      }
    }
  }

  // This may be replaced later: applySemanticPurpose checks the same entry state, which does not
  // reflect this write, so a configured semantic purpose wins over the mapped one.
  if (semantic) {
    pc.mutable_prequest()->set_semantic_purpose(*semantic);
    (void)setattributesetterlight::SetSemanticPurposeAttributeSetter(&pc);
  }
  // Only true is written. A mapped false or no mapping leaves the bit as it is.
  if (lma.value_or(false)) bitfieldprequestcontext::SetBitfieldValue(pc.mutable_prequest(), kLimitedManualAccessBit, true);
  if (vcpInfra.value_or(false)) bitfieldprequestcontext::SetBitfieldValue(pc.mutable_prequest(), kVcpInfraBit, true);
}

void applyCrossUse(ptoken::PRequestContext& prequest, bool traced, trace::Span* span) {
  // The field has three states. An explicit false is an opt-out and is cleared, an explicit true
  // is kept, and an absent field takes the default. The else matters: after the clear the field
  // looks absent, and a separate check would set it to true straight away.
  if (prequest.has_dma52_cross_use_offered_together() && !prequest.dma52_cross_use_offered_together()) {
    prequest.clear_dma52_cross_use_offered_together();
    maybeDoTrace(traced, Delta::SKIP_DEFAULT_DMA52_CROSS_USE_OFFERED_TOGETHER,
                 [](Delta& d) { d.set_dma52_cross_use_offered_together(false); }, span);
  } else if (privacycontextdefaults::Dma52CrossUseOfferedTogether() && !prequest.has_dma52_cross_use_offered_together()) {
    prequest.set_dma52_cross_use_offered_together(true);
    maybeDoTrace(traced, Delta::DEFAULT_DMA52_CROSS_USE_OFFERED_TOGETHER,
                 [](Delta& d) { d.set_dma52_cross_use_offered_together(true); }, span);
  }
}

void applyAdsProcessingPurposes(ptoken::PRequestContext& prequest, bool traced, trace::Span* span) {
  auto& present = *prequest.mutable_ads_processing_purpose();
  // The same opt-out as for processing purposes: exactly [0] becomes an empty list and no defaults
  // are added.
  if (present.size() == 1 && present[0] == kDataUsageNone) {
    present.Clear();
    maybeDoTrace(traced, Delta::SKIP_DEFAULT_ADS_PROCESSING_PURPOSE,
                 [](Delta& d) { d.set_ads_processing_purpose(kDataUsageNone); }, span);
    return;
  }
  const auto defaults = privacycontextdefaults::AdsProcessingPurpose();
  if (defaults.empty()) return;
  prependAndNormalize(defaults, present, validAdsProcessingPurpose);
  if (!traced) return;
  // Records cover the defaults as configured, including any the caller already had or the filter
  // refused.
  for (auto usage : defaults) {
    maybeDoTrace(true, Delta::DEFAULT_ADS_PROCESSING_PURPOSE, [&](Delta& d) { d.set_ads_processing_purpose(usage); },
                 span);
  }
}

void traceRolloutModes(const std::vector<ptoken::PolicyRolloutEnforcementMode>& modes, bool traced,
                       trace::Span* span) {
  if (!traced) return;
  for (auto mode : modes) {
    maybeDoTrace(true, Delta::DEFAULT_REQUEST_POLICY_ROLLOUT_ENFORCEMENT_MODE,
                 [&](Delta& d) { d.set_request_policy_rollout_enforcement_mode(mode); }, span);
  }
}

void applyRolloutModes(ptoken::PRequestContext& prequest, bool traced, trace::Span* span) {
  std::vector<ptoken::PolicyRolloutEnforcementMode> modes = privacycontextdefaults::RequestPolicyRolloutEnforcementMode();
  const auto added = privacycontextdefaults::HatchmereAddedModes();
  // The added modes go behind the configured ones, and the whole sequence goes ahead of the
  // request's own. Configured [2], added [6] and present [4, 2] give [2, 6, 4].
  modes.insert(modes.end(), added.begin(), added.end());
  if (modes.empty()) return;
  prependAndNormalize(modes, *prequest.mutable_request_policy_rollout_enforcement_mode());
  traceRolloutModes(modes, traced, span);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  prependAndNormalize(privacycontextdefaults::RequestPolicyEnforcement(), *prequest.mutable_request_policy_enforcement());
#pragma GCC diagnostic pop
}

void applyPostAccessFiltering(ptoken::PRequestContext& prequest, bool traced, trace::Span* span) {
  // An unset option counts as off.
  if (!privacycontextdefaults::HasPostAccessFiltering().value_or(false)) return;
  bool appended = false;
  // Each list is checked on its own, so one may gain the policy while the other already has it. A
  // single record is written if either changed.
  for (auto* list : {prequest.mutable_poe_enforced_return_policies(), prequest.mutable_paf_enforced_return_policies()}) {
    if (!contains(*list, kDma52)) {
      list->Add(kDma52);
      appended = true;
    }
  }
  if (appended) {
    maybeDoTrace(traced, Delta::DEFAULT_POST_ACCESS_FILTERING,
                 [](Delta& d) {
                   d.set_post_access_filtering(true);
                   d.set_promise_of_enforcement_return_policy(kDma52);
                 },
                 span);
  }
}

void applyBreakglass(ptoken::PRequestContext& prequest, bool traced, trace::Span* span) {
  const auto entries = privacycontextdefaults::PolicyBreakglass();
  if (entries.empty()) return;
  auto& exempted = *prequest.mutable_policies_breakglass();
  auto& stillEvaluated = *prequest.mutable_policies_breakglass_still_evaluated();
  for (const auto& entry : entries) {
    // A policy that is still evaluated goes into both lists. Entries 4 (evaluated) and 7 (not
    // evaluated) add 4 and 7 to the exempted list and only 4 to the other.
    exempted.Add(entry.policy());
    if (entry.evaluated()) stillEvaluated.Add(entry.policy());
  }
  // The entries were appended, so policies already on the request keep their position and a
  // repeated default disappears.
  privacycontextdefaults::dedupKeepFirst(exempted);
  privacycontextdefaults::dedupKeepFirst(stillEvaluated);
  if (!traced) return;
  for (const auto& entry : entries) {
    maybeDoTrace(true, Delta::DEFAULT_POLICY_BREAKGLASS, [&](Delta& d) { d.set_policies_breakglass(entry.policy()); },
                 span);
  }
}

// The single-valued defaults without a delta record.
void applyPlainDefaults(PrivacyContext& pc) {
  ptoken::PRequestContext& prequest = *pc.mutable_prequest();
  // Zero stands for no configured location and leaves the field alone.
  if (const auto location = privacycontextdefaults::OriginLogicalCloudLocation(); location != 0) {
    prequest.set_origin_logical_cloud_location(location);
  }
  if (privacycontextdefaults::AllowEnforcementWithoutConsent()) {
    bitfieldprequestcontext::SetBitfieldValue(&prequest, kAllowEnforcementWithoutConsentBit, true);
  }
  if (privacycontextdefaults::RequestPolicyDma52GlobalRampupOverride()) {
    auto& modes = *prequest.mutable_request_policy_rollout_enforcement_mode();
    // Appended rather than put in front, so a mode already listed keeps its place: [4, 1] becomes
    // [4, 1, 1] and then [4, 1] again.
    modes.Add(kDma52GlobalRampup);
    privacycontextdefaults::dedupKeepFirst(modes);
  }
  // Runs after applyPostAccessFiltering, so these policies end up ahead of one added there. With
  // [1] on the list and [3, 1] configured, the result is [3, 1].
  if (const auto poe = privacycontextdefaults::PoeEnforcedReturnPolicies(); !poe.empty()) {
    prependAndNormalize(poe, *prequest.mutable_poe_enforced_return_policies());
  }
  if (privacycontextdefaults::OriginIsEndUser()) prequest.set_origin_is_end_user(true);
  if (privacycontextdefaults::MurrelGuestModeEnabled()) prequest.set_murrel_guest_mode_enabled(true);
  if (const auto player = privacycontextdefaults::QuenbyPrivacyEnhancedPlayerType()) {
    prequest.set_quenby_privacy_enhanced_player_type(*player);
  }
  if (privacycontextdefaults::QuenbyAutoplayEmbeddedPlayback()) prequest.set_quenby_autoplay_embedded_playback(true);
  // The default is skipped when the in-process metadata marks this bit as modified, since a
  // cleared bit may then be deliberate. Reading pc_internal without a presence check is fine: an
  // absent message reads as an empty one.
  if (privacycontextdefaults::ConsentForSensitiveDataCrossUseOfferedTogether().value_or(false) &&
      !contains(pc.pc_internal().in_process_metadata(), privacy::context::IN_PROCESS_METADATA_CSD_CUOT_MODIFIED)) {
    // The OR keeps the other policies' bits: 4 becomes 5, and 5 stays 5.
    prequest.set_cuot_policies_bitset(prequest.cuot_policies_bitset() | kCsdCuotBit);
  }
}

void applySemanticPurpose(PrivacyContext& pc, const maybeapplydefaults::OutgoingPrivacyContextState& state,
                          bool traced, trace::Span* span) {
  if (state.SemanticPurposeWasSet) return;
  const auto purpose = privacycontextdefaults::SemanticPurpose();
  // Both an absent and a zero purpose mean no default; the deferred purposes are then not applied
  // either.
  if (!purpose || *purpose == 0) return;
  ptoken::PRequestContext& prequest = *pc.mutable_prequest();
  const auto& deferred = privacycontextdefaults::DeferredSemanticPurposes();
  // Must come before the writes below, because the record reads the previous purpose from the
  // request. That can be the one mapped from the processing purposes earlier in the same run.
  maybeDoTrace(traced, Delta::DEFAULT_SEMANTIC_PURPOSE,
               [&](Delta& d) {
                 if (prequest.has_semantic_purpose()) d.set_prev_semantic_purpose(prequest.semantic_purpose());
                 d.set_new_semantic_purpose(*purpose);
                 d.mutable_deferred_semantic_purposes()->Add(deferred.begin(), deferred.end());
               },
               span);
  prequest.set_semantic_purpose(*purpose);
  (void)setattributesetterlight::SetSemanticPurposeAttributeSetter(&pc);
  // A copy: a message cannot share the configuration's list.
  *prequest.mutable_deferred_semantic_purposes() = deferred;
  // Once the live purpose has changed, a dark launch purpose nobody set explicitly is dropped. The
  // presence checks keep the mutable accessors from creating empty messages just to clear a field.
  if (!state.DarkLaunchSemanticPurposeWasSet && pc.has_pc_internal() && pc.pc_internal().has_dark_launch_evaluation()) {
    pc.mutable_pc_internal()->mutable_dark_launch_evaluation()->clear_dl_semantic_purpose();
  }
}

}  // namespace

void MaybeApplyDefaults(const core::Context& ctx, std::unique_ptr<PrivacyContext>& pc, status::Status& st) {
  auto [span, found] = trace::FromContext(ctx);
  // From here on a null span stands for no span, and `traced` is what the helpers test before
  // writing records.
  if (!found) span = nullptr;
  const bool traced = trace::TracingEnabled(span);
  // Both this and the state below describe the context as it arrived, so they must be taken before
  // anything is created or written. The later steps rely on them to tell a caller's value from one
  // filled in here.
  const bool hadID = pc != nullptr && pc->has_id();
  const maybeapplydefaults::OutgoingPrivacyContextState state = maybeapplydefaults::NewOutgoingPrivacyContextState(pc.get());

  // Returning here leaves `pc` possibly null and `st` as the caller passed it.
  if (!privacycontextdefaults::IsDefaultConfigurationEnabled() || !privacycontextdefaults::HasConfig()) {
    if (traced) traceDefaultInfo(span, PrivacyContextDefaultTraceInfo::REASON_CONFIG_DISABLED_OR_ABSENT);
    return;
  }

  if (pc == nullptr) pc = std::make_unique<PrivacyContext>();
  ptoken::PRequestContext& prequest = *pc->mutable_prequest();
  // Clear drops the setter information that came with the context, so the hash is all it holds
  // before the attribute steps run.
  if (const auto hash = privacycontextdefaults::SourcePipelineGuriHash()) {
    prequest.mutable_privacy_attributes_setter()->Clear();
    prequest.mutable_privacy_attributes_setter()->set_source_pipeline_guri(*hash);
  }
  applyProductID(*pc, hadID, traced, span);
  // A configured zero counts as no default, and a type already present on the request is kept.
  if (const auto type = privacycontextdefaults::Dma52ProcessingType();
      type && *type != 0 && !prequest.has_dma52_processing_type()) {
    prequest.set_dma52_processing_type(*type);
    maybeDoTrace(traced, Delta::DEFAULT_DMA52_PROCESSING_TYPE, [&](Delta& d) { d.set_dma52_processing_type(*type); },
                 span);
  }
  // Has to stay ahead of applySemanticPurpose, which may overwrite the semantic purpose mapped
  // here.
  applyProcessingPurposes(*pc, state, traced, span);
  applyCrossUse(prequest, traced, span);
  applyAdsProcessingPurposes(prequest, traced, span);
  applyRolloutModes(prequest, traced, span);
  applyPostAccessFiltering(prequest, traced, span);
  // Only for contexts that arrived without an id. Coming after applyRolloutModes, these modes land
  // in front: present [4], rollout modes [2] and rampup [3] give [3, 2, 4].
  if (const auto rampup = privacycontextdefaults::RequestPolicyGlobalRampup(); !rampup.empty() && !hadID) {
    prependAndNormalize(rampup, *prequest.mutable_request_policy_rollout_enforcement_mode());
    traceRolloutModes(rampup, traced, span);
  }
  applyBreakglass(prequest, traced, span);
  applyPlainDefaults(*pc);
  maybeapplydefaults::MaybeApplyDefaultBitfield(ctx, *pc, state);
  applySemanticPurpose(*pc, state, traced, span);
  maybeApplyDarkLaunchDefaults(ctx, *pc, state);
  // Reached whenever defaults are enabled and configured. Errors from the attribute setters are
  // not passed on through `st`.
  st = status::Status();
}

}  // namespace privacycontext
