// Cancelling a client call: watching the caller's context, recording the
// first cancellation, and the wait loop's handling of it, which tells the
// backend with a cancel frame and gives the pick back.
#include <memory>
#include <optional>
#include <utility>

#include "base/log/log.h"
#include "core/context_done.h"
#include "net/rpc/call.h"
#include "net/rpc/call_queues.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/exec_trace.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/frame_writer.h"
#include "net/rpc/holds.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/trace_info.h"
#include "net/rpc/wire_message.h"
#include "util/status/status.h"

namespace rpc {

namespace {

// The cancellation of a call whose parent context ended with `err`; the
// message is the error's text.
::status::Status contextCancelStatus(const core::Error& err) {
  rpcstatus::Code code = rpcstatus::UnknownError;
  if (core::Is(err, core::DeadlineExceeded())) {
    code = rpcstatus::DeadlineExceeded;
  } else if (core::Is(err, core::Canceled())) {
    code = rpcstatus::Canceled;
  }
  return rpcstatus::New(code, err.Message());
}

}  // namespace

::status::Status Call::parentEndStatus(const core::Error& err) const {
  // The deadline is set before the deadline timer and the parent's watch are
  // armed, and never changed. A cancel of unknown time (an object's) counts
  // as the earlier.
  if (core::CancelledAtOrAfter(parentCtx, ctx->deadline)) return *core::As<::status::Status>(deadlineExceeded());
  return contextCancelStatus(err);
}

void Call::watchParentDone() {
  watchChannelClose();
  if (core::Error err = parentCtx.Err()) {
    cancelRequest(parentEndStatus(err));
    return;
  }
  // Through the call's share: the call's end never waits for an action
  // another task has taken and not yet run (it may run after the call went,
  // and then does nothing).
  stopWatchParent = core::AfterDone(parentCtx, [ref = self, parent = parentCtx] {
    holdPoint()("parent watch cancels");
    (void)ref->with([&](Call& call) { call.cancelRequest(call.parentEndStatus(parent.Err())); });
  });
}

void Call::cancelForDeadline() {
  const core::Error parentErr = parentCtx.Err();
  if (core::Is(parentErr, core::Canceled())) {
    cancelRequest(parentEndStatus(parentErr));
    return;
  }
  cancelRequest(*core::As<::status::Status>(deadlineExceeded()));
}

void Call::cancelRequest(const ::status::Status& st) {
  if (const logging::Verbose v = logging::V(2)) v.Infof("%v: cancelRequest(%s)", *this, rpcstatus::Code(st.code()));
  // Not under the call's lock, which a send holds while its frame waits for
  // the writer: the cancellation must not wait for the send it ends.
  if (!cancelStatus.storeFirst(std::make_shared<const ::status::Status>(st))) return;
  if (eventQueue != nullptr) {
    clientEvent e;
    e.kind = evCancel;
    e.status = st;
    eventQueue->push(std::move(e));
  }
  if (client == nullptr) {
    logging::Errorf("%v: BUG: call.client is nil in cancelRequest", *this);
    return;
  }
  // A call waiting for a usable backend tests its cancellation under the
  // channel's lock: taking it here means the wake-up cannot fall between
  // that test and the wait.
  { std::lock_guard held(client->mu); }
  client->cv.notify_all();
}

core::Error Call::processCancelRequest(const ::status::Status& s) {
  if (const logging::Verbose v = logging::V(2)) {
    v.Infof("%v: processCancelRequest(%s)", *this, rpcstatus::Code(s.code()));
  }
  execTraceLog()(Call::Context(this), "status=cancelled", "");
  messagePtr msg;
  RPC_Request req;
  {
    std::lock_guard lock(mu);
    msg = newMessage();
    req.set_type(RPC_Request::CANCEL_REQUEST);
    req.set_id(id);
    fillTraceInfo(req, *this);
    fillNumoraInfo(req, numora.get());
  }
  execTraceLog()(Call::Context(this), "sendCancel", "");
  if (client != nullptr) client->sendCancel(this, msg.get(), req);
  holdPoint()("call's cancel frame sent");
  msgfree(msg);
  // A call on a closing channel ends with its closing status, whether the
  // close or the cancellation reached it first.
  std::optional<::status::Status> closed;
  if (client != nullptr && client->closing.load()) closed = ::status::FromError(statusClosing()).first;
  const ::status::Status& st = closed.has_value() ? *closed : s;
  std::lock_guard lock(mu);
  return setStatusLocked(st.code(), st.msg());
}

void ClientConn::sendCancel(Call* call, message* msg, RPC_Request& req) {
  if (const logging::Verbose v = logging::V(2)) v.Infof("%v: sendCancel(%s)", *this, *call);
  std::shared_ptr<rpc::netAddrConn> nc;
  {
    std::lock_guard lock(call->mu);
    nc = std::exchange(call->nc, nullptr);
  }
  if (nc == nullptr) return;
  if (nc->removeCall(call) && nc->lock()) {
    std::shared_ptr<rpc::conn> wire = nc->conn;
    nc->unlock();
    if (wire != nullptr) {
      writeRPCReq w;
      w.msg = msg;
      w.hdr = &req;
      w.earlyReturn = true;
      w.payloadFormat = call->requestFormat;
      // The frame goes out although the caller's context has ended.
      writeRPC(wire.get(), core::WithoutCancel(call->parentCtx), w);
    }
  }
  put(nc->addr, call);
}

}  // namespace rpc
