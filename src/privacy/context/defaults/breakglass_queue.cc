// The break-glass justification queues and their operations.
#include "privacy/context/defaults/breakglass_queue.h"

#include <map>

#include "privacy/context/proto/policy_breakglass.pb.h"

namespace privacycontextdefaults {

// Keeps two process-wide lists of break-glass entries, each with its own mutex, and the operations
// on the first one. Appending, copying out and emptying each take the lock themselves, so a caller
// must not already hold it. The de-duplication works on its arguments alone, touches neither list
// and needs no lock.
constinit std::mutex tallyzQueueLock;
constinit std::vector<PolicyAndJustification> tallyzQueue;

constinit std::mutex prevTallyzQueueLock;
constinit std::vector<PolicyAndJustification> prevTallyzQueue;

void ExportBreakglassJustifications(ptoken::LogicalPolicy_Enum policy, Justifications justification, bool evaluated) {
  std::lock_guard<std::mutex> lock(tallyzQueueLock);
  tallyzQueue.push_back(PolicyAndJustification{
      .Policy = policy, .FormattedJustification = std::move(justification), .Evaluated = evaluated});
}

std::vector<PolicyAndJustification> GetJustifications() {
  std::lock_guard<std::mutex> lock(tallyzQueueLock);
  return tallyzQueue;
}

void ClearTallyzQueue() {
  // Declared outside the locked block so that the old entries are destroyed after the lock is
  // released, and exporters do not wait for that work.
  std::vector<PolicyAndJustification> old;
  {
    std::lock_guard<std::mutex> lock(tallyzQueueLock);
    old.swap(tallyzQueue);
  }
}

PolicyBreakglassList dedupPolicyBreakglass(const PolicyBreakglassList& list) {
  PolicyBreakglassList out;
  std::map<int, int> kept;  // policy -> index in out
  for (const privacy::context::PolicyBreakglass& entry : list) {
    // An existing index is left alone: for policies 5, 7, 5 the third entry finds index 0 and is
    // weighed against out[0]. For a new policy, out.size() is the index that Add fills next.
    const auto [at, isNew] = kept.try_emplace(entry.policy(), out.size());
    if (isNew) {
      *out.Add() = entry;
      continue;
    }
    privacy::context::PolicyBreakglass& current = out[at->second];
    if (!current.evaluated() && entry.evaluated()) current = entry;
  }
  return out;
}

}  // namespace privacycontextdefaults
