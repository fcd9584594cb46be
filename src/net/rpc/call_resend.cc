// Resending a client call after a failed attempt: how long to wait before
// the next resend.
#include <google/protobuf/duration.pb.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "core/peer_seconds.h"
#include "monitoring/logz/logz.h"
#include "net/rpc/call.h"
#include "net/rpc/client_conn.h"
#include "util/retry/backoff.h"
#include "util/status/status.h"

namespace rpc {
namespace {

// Resends go out at once until this many were made; later ones wait between
// 60 % of the ceiling and the ceiling.
constexpr int64_t minResendsBeforeDelay = 10;
constexpr core::Duration minResendDelay = std::chrono::milliseconds(100);
constexpr core::Duration maxResendDelay = std::chrono::seconds(1);

}  // namespace

void Call::traceResendDelay(core::Duration delay, int64_t resends) {
  if (client == nullptr) return;
  // Read first: the call's lock is never held while the channel's is taken.
  std::shared_ptr<const ::status::Status> last;
  {
    std::lock_guard held(mu);
    last = status;
  }
  if (!client->lock()) return;
  if (client->trace != nullptr) {
    client->trace->Printf("tight resend loop for %s: sleeping %s before resend number %d, last error: %v", *this,
                          delay, resends, last != nullptr ? last->Err() : core::Error());
  }
  client->unlock();
}

std::pair<core::Duration, bool> Call::delayResend(int64_t resends) {
  if (resends < minResendsBeforeDelay) return {core::Duration::zero(), false};
  const core::Duration delay = retry::Backoff(minResendDelay, maxResendDelay, resends);
  traceResendDelay(delay, resends);
  return {delay, true};
}

std::pair<core::Duration, bool> Call::delayResendForConnectionFailureStatus(int64_t resends,
                                                                           const google::protobuf::Duration& backoff) {
  // A peer's backoff of 0 s or less would resend at once, without end: the
  // rule's smallest positive delay is the floor.
  const core::Duration delay = std::max(core::DurationFromWholeSeconds(backoff.seconds()), minResendDelay);
  traceResendDelay(delay, resends);
  return {delay, true};
}

}  // namespace rpc
