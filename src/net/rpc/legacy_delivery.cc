// The delivery task of a legacy stream.
#include "net/rpc/legacy_delivery.h"

#include <google/protobuf/message.h>

#include <optional>
#include <vector>

#include "core/context_done.h"
#include "core/format.h"
#include "net/rpc/call_queues.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/rpcstatus/rpcstatus.h"

namespace rpc {
namespace {

// The status of a delivery stopped by its context.
core::Error contextEnded(const core::Error& err) {
  if (core::Is(err, core::Canceled())) return rpcstatus::New(rpcstatus::Canceled, err.Message()).Err();
  if (core::Is(err, core::DeadlineExceeded())) {
    return rpcstatus::New(rpcstatus::DeadlineExceeded, err.Message()).Err();
  }
  return rpcstatus::New(rpcstatus::ClientError, core::Sprintf("unexpected Context.Err(): %v", err.Message())).Err();
}

}  // namespace

core::Error streamSender(const core::Context& c, const core::Signal& deadline, core::Time deadlineAt,
                         const core::Signal& channelCloses, const answerVerdict& verdict, LegacyStreamQueue& q,
                         protoMessageQueue& s) {
  const core::Signal done = core::DoneSignal(c);
  // The close may begin while the final response waits in the call's event
  // queue, not yet handled: only the driver's verdict tells a complete
  // answer from a cut one. Its cut stands at the close's index.
  const core::Signal afterClose[] = {done, deadline, verdict.cut, verdict.complete};
  constexpr size_t kClose = 2, kComplete = 3;
  std::vector<core::Signal> stops = {done, deadline, channelCloses};
  for (;;) {
    std::unique_ptr<google::protobuf::Message> m = s.pop();
    if (m == nullptr) return {};
    std::optional<size_t> stopped = q.Offer(m, stops);
    if (stopped == kClose) {
      stopped = core::WaitFirst(afterClose);
      if (*stopped == kComplete) {
        stops.pop_back();  // the close no longer stops this delivery
        stopped = q.Offer(m, stops);
      }
    }
    if (!stopped.has_value()) continue;
    // A cancel that came once the call's deadline had passed (its signal
    // may not be closed yet) stops the delivery as the deadline does.
    if (*stopped == 0) return core::CancelledAtOrAfter(c, deadlineAt) ? deadlineExceeded() : contextEnded(c.Err());
    if (*stopped == 1) return deadlineExceeded();
    return statusClosing();
  }
}

}  // namespace rpc
