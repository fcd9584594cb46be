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

#include "privacy/context/core/policybreakglassutil.h"

namespace ptoken {
enum LogicalPolicy_Enum : int;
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

}  // namespace privacycontextdefaults
