// Dark-launch defaults on an outgoing privacy context.
#include "privacy/context/privacycontext/dark_launch_defaults.h"

#include <algorithm>
#include <set>
#include <source_location>
#include <vector>

#include "base/log/log.h"
#include "core/random.h"
#include "perftools/tracing/trace/trace.h"
#include "privacy/context/core/configurationregistry.h"
#include "privacy/context/defaults/outgoing_readers.h"
#include "privacy/context/privacycontext/maybe_do_trace.h"
#include "privacy/context/proto/privacy_context_config.pb.h"
#include "privacy/context/semantic_purpose/semanticpurposemap.h"

namespace privacycontext {
namespace {

using privacy::context::DarkLaunchDefault;
using privacy::context::DarkLaunchEvaluation;
using DarkLaunchDelta = traceprivacycontextdelta::Delta;

// What one dark-launch default works on.
struct darkLaunchStep {
  // Set to null when the request context carries no span.
  trace::Span* span;
  bool traced;
  const maybeapplydefaults::OutgoingPrivacyContextState& state;
  // Refers to the evaluation inside the context being changed. The functions below write their
  // results here and leave the request part as it was.
  DarkLaunchEvaluation& evaluation;
  const DarkLaunchDefault& dl;
};

// Fills in the evaluation's identifier and the dark-launch mark itself, so callers add just the
// value that belongs to their action.
template <typename F>
void traceDarkLaunch(const darkLaunchStep& step, DarkLaunchDelta::Action action, F&& fill) {
  maybeDoTrace(
      step.traced, action,
      [&](DarkLaunchDelta& d) {
        d.set_evaluation_id(step.dl.evaluation_id());
        d.set_dark_launch_evaluation_applied(true);
        fill(d);
      },
      step.span);
}

// With a default product, a value already set in process wins and nothing is written. In the
// removal case the production product is recorded instead: production 8 gives 8, and no production
// product counts as no change.
bool applyDarkLaunchOriginAssociatedProductID(const darkLaunchStep& step) {
  if (step.dl.has_default_product_id()) {
    if (step.state.DarkLaunchOriginAssociatedProductIDWasSet) return false;
    step.evaluation.set_origin_associated_product_id(step.dl.default_product_id());
    traceDarkLaunch(step, DarkLaunchDelta::DEFAULT_ORIGIN_PRODUCT_ID,
                    [&](DarkLaunchDelta& d) { d.set_product_id(step.dl.default_product_id()); });
    return true;
  }
  if (!step.state.HadProdOriginAssociatedProductID) return false;
  step.evaluation.set_origin_associated_product_id(step.state.PreviousProdOriginAssociatedProductID);
  return true;
}

// Adds the production purposes and then the default's, so production [3] with default [7] records
// [3, 7]. It reports a change in all cases.
bool applyDarkLaunchProcessingPurpose(const darkLaunchStep& step) {
  auto& list = *step.evaluation.mutable_processing_purpose()->mutable_processing_purpose();
  for (auto purpose : step.state.PreviousProcessingPurposes) list.Add(purpose);
  // Removal means going without the default's purposes, so the production ones stay, and it
  // returns before any semantic purpose is derived from them.
  if (step.dl.has_remove_processing_purpose()) return true;
  const auto& defaults = step.dl.processing_purpose_wrapper().processing_purpose();
  if (!defaults.empty()) {
    list.MergeFrom(defaults);
    traceDarkLaunch(step, DarkLaunchDelta::DEFAULT_PROCESSING_PURPOSE,
                    [&](DarkLaunchDelta& d) { d.set_processing_purpose(defaults[0]); });
  }
  // The mapping sees the whole list, production purposes included, and is skipped when the
  // dark-launch semantic purpose was set in process.
  if (!step.state.DarkLaunchSemanticPurposeWasSet && !list.empty()) {
    std::vector<int> purposes(list.begin(), list.end());
    const semanticpurposemap::SemanticPurposeMapping mapped = semanticpurposemap::MapToSemanticPurpose(purposes);
    // A mapped value of 0 is not written, so it cannot replace a semantic purpose already
    // recorded.
    if (mapped.Purpose && mapped.Purpose->PPv2 != 0) step.evaluation.set_semantic_purpose(mapped.Purpose->PPv2);
    if (mapped.IsLimitedManualAccess && !step.state.LmaWasSet) step.evaluation.set_limited_manual_access(true);
    if (mapped.IsVcpInfra && !step.state.VcpInfraWasSet) step.evaluation.set_cloud_processing_infrastructure(true);
  }
  return true;
}

bool applyDarkLaunchSemanticPurpose(const darkLaunchStep& step) {
  if (step.state.DarkLaunchSemanticPurposeWasSet) return false;
  if (step.dl.has_semantic_purpose()) {
    step.evaluation.set_semantic_purpose(step.dl.semantic_purpose());
    traceDarkLaunch(step, DarkLaunchDelta::DEFAULT_SEMANTIC_PURPOSE,
                    [&](DarkLaunchDelta& d) { d.set_new_semantic_purpose(step.dl.semantic_purpose()); });
    return true;
  }
  if (step.state.PreviousSemanticPurpose != 0) {
    // The removal case: the production purpose is recorded again if there is one, with 0 standing
    // for none.
    step.evaluation.set_semantic_purpose(step.state.PreviousSemanticPurpose);
  } else {
    // Touching the empty message makes it present, which records an explicit clearing as opposed
    // to an unset field.
    step.evaluation.mutable_clear_semantic_purpose();
  }
  return true;
}

// The value case records true whatever the default's own value.
bool applyDarkLaunchDma52CrossUseOfferedTogether(const darkLaunchStep& step) {
  if (step.state.DarkLaunchDma52CrossUseOfferedTogetherWasSet) return false;
  if (step.dl.has_dma52_cross_use_offered_together() || step.state.OutgoingProdDma52CrossUseOfferedTogether) {
    step.evaluation.set_dma52_cross_use_offered_together(true);
  } else {
    // Empties the whole oneof, so a true recorded by an earlier hop goes as well. This still
    // counts as a change.
    step.evaluation.clear_dl_dma52_cross_use_offered_together();
  }
  return true;
}

// Runs the groups that the default configures. Each call stands to the left of `|| changed`; with
// the operands swapped, a first change would short-circuit the later groups.
bool applyDarkLaunchDefault(const darkLaunchStep& step) {
  bool changed = false;
  if (step.dl.dark_launch_product_id_case() != DarkLaunchDefault::DARK_LAUNCH_PRODUCT_ID_NOT_SET) {
    changed = applyDarkLaunchOriginAssociatedProductID(step) || changed;
  }
  if (step.dl.dark_launch_processing_purpose_case() != DarkLaunchDefault::DARK_LAUNCH_PROCESSING_PURPOSE_NOT_SET) {
    changed = applyDarkLaunchProcessingPurpose(step) || changed;
  }
  // Runs after the purposes, so an explicit semantic purpose replaces one the mapping has just
  // derived.
  if (step.dl.dark_launch_semantic_purpose_case() != DarkLaunchDefault::DARK_LAUNCH_SEMANTIC_PURPOSE_NOT_SET) {
    changed = applyDarkLaunchSemanticPurpose(step) || changed;
  }
  if (step.dl.dark_launch_dma52_cross_use_offered_together_case() !=
      DarkLaunchDefault::DARK_LAUNCH_DMA52_CROSS_USE_OFFERED_TOGETHER_NOT_SET) {
    changed = applyDarkLaunchDma52CrossUseOfferedTogether(step) || changed;
  }
  return changed;
}

// A position outside the identifiers is logged at `caller`: the caller of
// shouldApplyDarkLaunchDefault.
bool isEvaluationIDApplied(const DarkLaunchEvaluation& evaluation, int64_t id, const std::source_location& caller) {
  const int length = evaluation.evaluation_ids_size();
  for (int position : evaluation.applied_evaluation_idxs()) {
    if (position < 0 || position >= length) {
      logging::InfoDepthf(caller, "Skipping invalid applied_evaluation_idxs: %d >= %d || %d < 0", position, length,
                          position);
      continue;
    }
    if (evaluation.evaluation_ids(position) == id) return true;
  }
  return false;
}

// The default argument is evaluated at the call site, so a skipped position is logged under the
// line that asked. A decision found in the evaluation stands, without consulting the registry or
// the coin.
bool shouldApplyDarkLaunchDefault(const DarkLaunchEvaluation& evaluation, int64_t id,
                                  const std::source_location& caller = std::source_location::current()) {
  if (isEvaluationIDApplied(evaluation, id, caller)) return true;
  const auto& seen = evaluation.evaluation_ids();
  // An applied identifier is in this list too, so this test must come after the one above.
  if (std::find(seen.begin(), seen.end(), id) != seen.end()) return false;
  // The registry is asked first, so no coin is drawn for an unregistered identifier.
  return IsRegisteredOp()(id) && CoinFlip();
}

// Applies the default if it should be, and records its identifier either way. It returns true in
// both cases: the result means handled, not applied.
bool handleDarkLaunchDefault(trace::Span* span, bool traced, privacy::context::PrivacyContext& pc,
                             const maybeapplydefaults::OutgoingPrivacyContextState& state, const DarkLaunchDefault& dl) {
  DarkLaunchEvaluation& evaluation = *pc.mutable_pc_internal()->mutable_dark_launch_evaluation();
  if (shouldApplyDarkLaunchDefault(evaluation, dl.evaluation_id())) {
    const bool changed = applyDarkLaunchDefault({span, traced, state, evaluation, dl});
    // The identifier is appended further down, so the present size is the position it will get:
    // with two identifiers held, position 2. Appending it first would make this position point one
    // past it.
    evaluation.add_applied_evaluation_idxs(evaluation.evaluation_ids_size());
    if (!changed) {
      logging::Infof(
          "Dark launch default was applied to the PrivacyContext but no change was made. This is likely due to an "
          "in-process metadata bit being set.");
    }
  }
  // Recorded even when not applied, so that a later hop finds the identifier and does not draw
  // again.
  evaluation.add_evaluation_ids(dl.evaluation_id());
  return true;
}

// Identifiers sorted without repeats; the applied positions follow their
// identifiers, positions outside the list dropped.
void normalize(DarkLaunchEvaluation& evaluation) {
  // Positions are turned into identifiers before the lists are cleared, since sorting changes what
  // they point at. Identifiers [9, 4, 4] with position [0] mean that 9 is applied, and become [4,
  // 9] with position [1].
  std::set<int64_t> applied;
  for (int position : evaluation.applied_evaluation_idxs()) {
    if (position >= 0 && position < evaluation.evaluation_ids_size()) applied.insert(evaluation.evaluation_ids(position));
  }
  const std::set<int64_t> ids(evaluation.evaluation_ids().begin(), evaluation.evaluation_ids().end());
  evaluation.clear_evaluation_ids();
  evaluation.clear_applied_evaluation_idxs();
  for (int64_t id : ids) {
    // The size before the append is the position that `id` is about to take.
    if (applied.count(id) > 0) evaluation.add_applied_evaluation_idxs(evaluation.evaluation_ids_size());
    evaluation.add_evaluation_ids(id);
  }
}

}  // namespace

// Allocated once and never destroyed. Tests replace the operation to fix the outcome of the draw.
core::Replaceable<bool()>& CoinFlipOp() {
  static auto* op = new core::Replaceable<bool()>([] { return core::RandomBelow(2) == 0; });
  return *op;
}

core::Replaceable<bool(int64_t)>& IsRegisteredOp() {
  static auto* op = new core::Replaceable<bool(int64_t)>(configurationregistry::IsRegistered);
  return *op;
}

bool maybeApplyDarkLaunchDefaults(const core::Context& ctx, privacy::context::PrivacyContext& pc,
                                  const maybeapplydefaults::OutgoingPrivacyContextState& state) {
  // Leaves before any mutable accessor is called, so with the flag off the context is not even
  // given an empty evaluation.
  if (!privacycontextdefaults::EnableDarkLaunchDefaults()) return false;
  auto [span, found] = trace::FromContext(ctx);
  if (!found) span = nullptr;
  const bool traced = trace::TracingEnabled(span);
  const auto& defaults = privacycontextdefaults::DarkLaunchDefaults();
  // Stays true until a handled default carries a purpose group. Being handled is enough, so a
  // default that was not applied also keeps the configured purposes out.
  bool noOverride = true;
  bool handled = false;
  for (const DarkLaunchDefault& dl : defaults) {
    const bool h = handleDarkLaunchDefault(span, traced, pc, state, dl);
    handled = handled || h;
    if (h && dl.dark_launch_processing_purpose_case() != DarkLaunchDefault::DARK_LAUNCH_PROCESSING_PURPOSE_NOT_SET) {
      noOverride = false;
    }
  }
  // Without defaults, leave before the mutable accessors below would create an evaluation.
  if (defaults.empty()) return handled;
  DarkLaunchEvaluation& evaluation = *pc.mutable_pc_internal()->mutable_dark_launch_evaluation();
  const auto configured = privacycontextdefaults::ProcessingPurpose();
  // The configured purposes join a list that already has entries but never start one. The set
  // sorts and drops repeats: [7, 3, 7] with configured [5] becomes [3, 5, 7].
  if (noOverride && !configured.empty() && evaluation.has_processing_purpose() &&
      !evaluation.processing_purpose().processing_purpose().empty()) {
    auto& list = *evaluation.mutable_processing_purpose()->mutable_processing_purpose();
    std::set<int> merged(list.begin(), list.end());
    merged.insert(configured.begin(), configured.end());
    list.Clear();
    for (int purpose : merged) list.Add(purpose);
  }
  // Runs last, because the steps above rely on identifiers and positions being in the order they
  // were appended.
  normalize(evaluation);
  return handled;
}

}  // namespace privacycontext
