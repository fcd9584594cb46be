// The in-process part's merge: markers united, sensor keys replaced or
// cleared, testing intent replaced, dark-launch evaluations merged.
#include "privacy/context/merge/pcinternalmerge.h"

#include "privacy/context/merge/darklaunchevaluationmerge.h"
#include "privacy/context/merge/sorted_union.h"
#include "privacy/context/proto/privacy_context_internal.pb.h"

namespace pcinternalmerge {

// Copies the held record and lays the incoming one over the copy field by field, so neither
// argument is changed. A field that `in` leaves unset keeps its held value, and with no `in` the
// copy is returned as it stands.
std::optional<privacy::context::PrivacyContextInternal> MergePrivacyContextInternal(
    const privacy::context::PrivacyContextInternal* in, const privacy::context::PrivacyContextInternal* cur) {
  if (cur == nullptr && in == nullptr) return std::nullopt;
  privacy::context::PrivacyContextInternal r = cur ? *cur : privacy::context::PrivacyContextInternal();
  if (in == nullptr) return r;
  if (!in->in_process_metadata().empty()) {
    // The union is complete in its own vector before Assign clears the field: held {5, 3} and
    // incoming {3, 9} give {3, 5, 9}.
    privacycontextmerge::Assign(*r.mutable_in_process_metadata(),
                                privacycontextmerge::SortedUnion(r.in_process_metadata(), in->in_process_metadata()));
  }
  if (in->has_jls_flow_id()) {
    // A key present with value 0 asks for removal of the held one; an unset key leaves it alone.
    if (in->jls_flow_id() != 0) {
      r.set_jls_flow_id(in->jls_flow_id());
    } else {
      r.clear_jls_flow_id();
    }
  }
  if (in->has_jls_external_dedup_key()) {
    if (in->jls_external_dedup_key() != 0) {
      r.set_jls_external_dedup_key(in->jls_external_dedup_key());
    } else {
      r.clear_jls_external_dedup_key();
    }
  }
  if (in->has_testing_intent_metadata()) *r.mutable_testing_intent_metadata() = in->testing_intent_metadata();
  if (in->has_dark_launch_evaluation()) {
    darklaunchevaluationmerge::Merge(in->dark_launch_evaluation(), *r.mutable_dark_launch_evaluation());
    // mutable_dark_launch_evaluation() creates the field, so an empty merge result would otherwise
    // still count as present.
    if (r.dark_launch_evaluation().ByteSizeLong() == 0) r.clear_dark_launch_evaluation();
  }
  return r;
}

}  // namespace pcinternalmerge
