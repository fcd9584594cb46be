// The break-glass justification queues.
#include "privacy/context/defaults/breakglass_queue.h"

namespace privacycontextdefaults {

constinit std::mutex tallyzQueueLock;
constinit std::vector<PolicyAndJustification> tallyzQueue;

constinit std::mutex prevTallyzQueueLock;
constinit std::vector<PolicyAndJustification> prevTallyzQueue;

}  // namespace privacycontextdefaults
