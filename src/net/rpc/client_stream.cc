// The stub's stream entry: opening a bidirectional stream as one client call,
// with a task that sends its messages and a task that handles its responses
// until the stream is done.
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "core/context.h"
#include "net/rpc/call.h"
#include "net/rpc/call_finish.h"
#include "net/rpc/client.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/client_stream.h"
#include "net/rpc/holds.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/stream.h"
#include "util/status/status.h"

namespace rpc {
namespace {

// The call of a client stream, alive while the application holds the stream
// or one of the stream's tasks runs: the handle and both tasks share this
// owner, so the stream object's pointer back to its call, and the sending
// task's writer, never outlive the call. The call holds the stream object.
struct streamCall {
  std::unique_ptr<Call> call;
};

// The application's share of the stream. When its last handle goes, the
// stream ends as if its context were cancelled: no task of the stream is
// left waiting for an application that can no longer act. A stream already
// done both ways is left as it is.
class streamHandle {
 public:
  streamHandle(std::shared_ptr<streamCall> owner, std::shared_ptr<streamImpl> s)
      : owner_(std::move(owner)), s_(std::move(s)) {}
  ~streamHandle();
  streamHandle(const streamHandle&) = delete;
  streamHandle& operator=(const streamHandle&) = delete;

 private:
  const std::shared_ptr<streamCall> owner_;
  const std::shared_ptr<streamImpl> s_;
};

// Cancels the call first, as the context's cancellation would: that wakes
// every wait of the stream's tasks, a backend pick included (a stream that
// has not sent may wait there for a backend that never comes), and the call
// ends with it. The abort then ends the sending task, even when the call has
// ended already; a first message not yet sent is then not sent at all. The
// handle holds the call's owner, so the call is alive here whatever thread
// lets the last handle go.
streamHandle::~streamHandle() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->sendClosed && s_->recvClosed) return;
  }
  const ::status::Status cancelled = rpcstatus::New(rpcstatus::Canceled, core::Canceled().Message());
  owner_->call->cancelRequest(cancelled);
  s_->Abort(cancelled.Err());
}

// The sending task: writes the stream's messages until the stream is done.
// A stream that ended aborted ends its call too: the call's wait learns of
// it as a cancellation (which tells the backend), unless the call has ended
// already.
void runSending(Call& call, streamImpl& s, clientStreamSend& send) {
  const onCallPath onPath(call);
  s.runSender(send.writer());
  std::shared_ptr<const ::status::Status> aborted;
  {
    std::lock_guard lock(s.mu);
    aborted = s.abortStatus;
  }
  if (aborted != nullptr) call.cancelRequest(*aborted);
}

// The call's task: handles its events until no further message is expected
// from the peer (its end of data or of the stream), the call fails or is
// cancelled. A failed call aborts the stream with its error. Then the call
// gives its pick back and finishes. Messages the application still sends go
// out on the same wire connection until it closes its side, as far as the
// tokens it holds cover them: no grant of the peer reaches the stream once
// the call ended.
void runCall(Call& call, streamImpl& s, clientStreamSend& send, const intercept::Params& ip,
             const std::vector<std::shared_ptr<CallOption>>& opts) {
  const onCallPath onPath(call);
  if (core::Error err = call.waitForEvents(ip)) s.Abort(err);
  s.endGrants();
  holdPoint()("stream's call ended");
  send.callEnded();
  call.client->stopRPC(&call);
  (void)call.finishUsing(opts);
}

}  // namespace

std::shared_ptr<rpctypes::Stream> Client::NewStream(const core::Context& ctx, std::string_view method,
                                                    const StreamDesc& desc,
                                                    const std::vector<std::shared_ptr<CallOption>>& opts) {
  if (streamHook) return streamHook(ctx, method, desc, opts);
  if (Conn == nullptr) logging::Fatal("rpc: Call.InternalCall with uninitialized Client");
  auto owner = std::make_shared<streamCall>();
  owner->call = std::unique_ptr<Call>(new Call(Call::ForClient(Conn, ctx)));
  Call& call = *owner->call;
  call.service = serviceName;
  call.monitoringName = monitoringName();
  call.svcd = sd;
  call.setMethod(method);
  call.bidiStreaming = true;
  // Made first: the preparation reads the call's stream descriptor, and a
  // stream whose call cannot start is handed out aborted with the failure.
  const std::shared_ptr<streamImpl> s = newStream(call, desc, false);
  const std::shared_ptr<rpctypes::Stream> stream(std::make_shared<streamHandle>(owner, s), s.get());

  auto [timeout, err] = call.startUsing(nullptr, nullptr, nullptr, opts);
  if (!err) err = call.initReq(timeout);
  if (err) {
    s->Abort(err);
    (void)call.finishUsing(opts);
    return stream;
  }
  call.watchParentDone();
  Conn->startRPC(&call);
  const intercept::Params ip = call.interceptParams();
  auto send = std::make_shared<clientStreamSend>(call, ip);
  Conn->startTaskUnlocked([owner, s, send] { runSending(*owner->call, *s, *send); });
  Conn->startTaskUnlocked([owner, s, send, ip, opts] { runCall(*owner->call, *s, *send, ip, opts); });
  return stream;
}

}  // namespace rpc
