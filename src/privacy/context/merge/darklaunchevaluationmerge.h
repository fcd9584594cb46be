// Merging a dark-launch evaluation into another, slot by slot, and the switch
// prequest_enable_darklaunch_evaluation_propagation that allows it.
#pragma once

namespace privacy::context {
class DarkLaunchEvaluation;
}  // namespace privacy::context

namespace darklaunchevaluationmerge {

// Declares prequest_enable_darklaunch_evaluation_propagation.
void InitDarkLaunchEvaluationMerge();

// Folds `src` into `dest`: each slot of `src` that holds something replaces
// (or, with a remove marker, empties) the slot of `dest`; then the evaluation
// identifiers are united. Does nothing while the switch is off.
void Merge(const privacy::context::DarkLaunchEvaluation& src, privacy::context::DarkLaunchEvaluation& dest);

}  // namespace darklaunchevaluationmerge
