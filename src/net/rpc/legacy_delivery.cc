// The delivery task of a legacy stream.
#include "net/rpc/legacy_delivery.h"

#include <google/protobuf/message.h>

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

core::Error streamSender(const core::Context& c, const core::Signal& deadline, const core::Signal& channelCloses,
                         LegacyStreamQueue& q, protoMessageQueue& s) {
  const core::Signal stops[] = {core::DoneSignal(c), deadline, channelCloses};
  for (;;) {
    std::unique_ptr<google::protobuf::Message> m = s.pop();
    if (m == nullptr) return {};
    const std::optional<size_t> stopped = q.Offer(m, stops);
    if (!stopped.has_value()) continue;
    if (*stopped == 0) return contextEnded(c.Err());
    if (*stopped == 1) return deadlineExceeded();
    return statusClosing();
  }
}

}  // namespace rpc
