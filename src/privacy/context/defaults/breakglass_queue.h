// The break-glass justification queues of the defaults: one entry per
// break-glass exemption accepted into the configuration since the queue was
// last emptied, and the list the queue held before the builder's last
// refresh.
//
// Lock order: the default holder's `mu`, then prevTallyzQueueLock, then
// tallyzQueueLock. The start-up counters' mutex is taken alone.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "privacy/context/core/policybreakglassutil.h"

namespace ptoken {
enum LogicalPolicy_Enum : int;
}

namespace privacy::context {
class PolicyBreakglass;
}

namespace privacycontextdefaults {

struct PolicyAndJustification {
  ptoken::LogicalPolicy_Enum Policy{};
  // The validated justifications, shared with whoever validated them.
  std::shared_ptr<const std::vector<policybreakglassutil::BreakGlassReason>> FormattedJustification;
  bool Evaluated = false;
};

extern std::mutex tallyzQueueLock;
extern std::vector<PolicyAndJustification> tallyzQueue;  // guarded by tallyzQueueLock

extern std::mutex prevTallyzQueueLock;
extern std::vector<PolicyAndJustification> prevTallyzQueue;  // guarded by prevTallyzQueueLock

using Justifications = std::shared_ptr<const std::vector<policybreakglassutil::BreakGlassReason>>;

// Appends one entry under tallyzQueueLock.
void ExportBreakglassJustifications(ptoken::LogicalPolicy_Enum policy, Justifications justification, bool evaluated);

// The queue's entries, under tallyzQueueLock. A copy of the list: a later
// export or clear never reaches it, and its entries share their (immutable)
// justification lists with the queue.
std::vector<PolicyAndJustification> GetJustifications();

// Starts a new, empty queue under tallyzQueueLock.
void ClearTallyzQueue();

using PolicyBreakglassList = google::protobuf::RepeatedPtrField<privacy::context::PolicyBreakglass>;

// One entry per policy (an entry without a policy counts as policy 0), in the
// order the policies first occur. A later entry replaces the kept one only when
// the kept one is not evaluated and the later one is. The result holds copies.
PolicyBreakglassList dedupPolicyBreakglass(const PolicyBreakglassList& list);

}  // namespace privacycontextdefaults
