// The dark-launch evaluation's merge: the one-of slots in a fixed order, then
// the evaluation identifiers with their applied positions.
#include "privacy/context/merge/darklaunchevaluationmerge.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/log/log_init.h"
#include "core/component.h"
#include "privacy/context/merge/sorted_union.h"
#include "privacy/context/proto/dark_launch_evaluation.pb.h"

namespace darklaunchevaluationmerge {
namespace {

using google::protobuf::FieldDescriptor;
using privacy::context::DarkLaunchEvaluation;

bool enablePropagation = true;

// The slots in the order they are merged.
constexpr const char* kSlotOrder[] = {
    "dl_semantic_purpose",      "dl_processing_purpose",              "dl_dma52_cross_use_offered_together",
    "dl_limited_manual_access", "dl_cloud_processing_infrastructure", "dl_origin_associated_product_id",
};

// Copies the member `field` of a slot from `src` into `dest`, which replaces
// whatever member `dest`'s slot held.
void copyMember(const DarkLaunchEvaluation& src, DarkLaunchEvaluation& dest, const FieldDescriptor* field) {
  const auto* reflection = src.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      reflection->MutableMessage(&dest, field)->CopyFrom(reflection->GetMessage(src, field));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      reflection->SetEnumValue(&dest, field, reflection->GetEnumValue(src, field));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      reflection->SetBool(&dest, field, reflection->GetBool(src, field));
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      reflection->SetInt32(&dest, field, reflection->GetInt32(src, field));
      break;
    default:
      break;  // the slots hold no other kind
  }
}

// A remove marker empties the slot; a value or clear marker replaces it; an
// empty slot leaves `dest` as it is.
void mergeSlot(const DarkLaunchEvaluation& src, DarkLaunchEvaluation& dest, const char* name) {
  const auto* oneof = DarkLaunchEvaluation::descriptor()->FindOneofByName(name);
  const auto* reflection = src.GetReflection();
  const FieldDescriptor* member = reflection->GetOneofFieldDescriptor(src, oneof);
  if (member == nullptr) return;
  if (member->message_type() == privacy::context::RemoveField::descriptor()) {
    reflection->ClearOneof(&dest, oneof);
    return;
  }
  copyMember(src, dest, member);
}

// The identifiers whose positions in `e.evaluation_ids` `e` lists as applied;
// positions out of range are reported and skipped.
std::set<int64_t> appliedIDs(const DarkLaunchEvaluation& e) {
  std::set<int64_t> applied;
  const int count = e.evaluation_ids_size();
  for (int32_t i : e.applied_evaluation_idxs()) {
    if (i < 0 || i >= count) {
      logging::Infof("skipping invalid applied_evaluation_idxs: %d not in [0, %d)", i, count);
      continue;
    }
    applied.insert(e.evaluation_ids(i));
  }
  return applied;
}

void mergeEvaluationIDs(const DarkLaunchEvaluation& src, DarkLaunchEvaluation& dest) {
  std::set<int64_t> applied = appliedIDs(dest);
  applied.merge(appliedIDs(src));
  const std::vector<int64_t> ids = privacycontextmerge::SortedUnion(dest.evaluation_ids(), src.evaluation_ids());
  privacycontextmerge::Assign(*dest.mutable_evaluation_ids(), ids);
  dest.clear_applied_evaluation_idxs();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (applied.contains(ids[i])) dest.add_applied_evaluation_idxs(static_cast<int32_t>(i));
  }
}

}  // namespace

void InitDarkLaunchEvaluationMerge() {
  PRENDIX_COMPONENT_INIT("privacy/context/merge") {
    flag::InitFlag();
    logging::InitLog();
    flag::BoolVar(enablePropagation, "prequest_enable_darklaunch_evaluation_propagation", true,
                  "Enable merging of DarkLaunchEvaluation signals into the PrivacyContext. Existing "
                  "DarkLaunchEvaluation signals from upstream will continue to be propagated even if  this flag is "
                  "set to false.");
  };
}

void Merge(const DarkLaunchEvaluation& src, DarkLaunchEvaluation& dest) {
  if (!enablePropagation) return;
  for (const char* slot : kSlotOrder) mergeSlot(src, dest, slot);
  mergeEvaluationIDs(src, dest);
}

}  // namespace darklaunchevaluationmerge
