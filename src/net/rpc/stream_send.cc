// The stream's send path: encoding a message and handing it to the sending
// task under token flow control, half-closing, and aborting.
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "base/log/log.h"
#include "core/clock.h"
#include "core/context.h"
#include "net/rpc/call.h"
#include "net/rpc/core_flags.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/frame_writer.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/stream.h"
#include "util/status/classify.h"
#include "util/status/status.h"

namespace rpc {
namespace {

// Encodes `m` into a new frame buffer whose payload view holds the encoding.
core::Error encodeInto(const google::protobuf::Message& m, messagePtr& out) {
  // Refused before sizing, so a message that lacks required fields leaves `out` untouched.
  if (!m.IsInitialized()) return missingFields(m);
  // This also stores the sizes of nested messages, which the serialization below relies on. The
  // message must not change in between.
  const size_t n = m.ByteSizeLong();
  if (n > INT_MAX) {
    return core::New(core::Sprintf("proto: cannot marshal %s: %d bytes exceed the 2 GiB limit", m.GetTypeName(), n));
  }
  out = msgalloc(static_cast<int64_t>(n));
  // An empty encoding keeps the view as msgalloc set it, and the frame is still sent.
  if (n > 0) {
    m.SerializeWithCachedSizesToArray(out->buf.data());
    out->pay = byteView::of(out->buf, 0, n);
  }
  return {};
}

}  // namespace

// The error is allocated once and never freed, so the reference stays valid even while static
// objects are destroyed at exit.
const core::Error& errInsufficientQuota() {
  static const core::Error& err = *new core::Error(core::New("not enough tokens"));
  return err;
}

const core::Error& streamClosed() {
  static const core::Error& err = *new core::Error(core::New("stream closed"));
  return err;
}

::status::Status abortStatus(const core::Error& err) {
  if (!err) logging::Fatal("Abort called with nil error");
  // A status carried by the error wins. Cancellation and an expired deadline map to fixed
  // statuses, and what is left becomes application error 0 with the error's text.
  if (auto [st, ok] = ::status::FromError(err); st.has_value()) return *st;
  if (core::Is(err, core::Canceled())) return *core::As<::status::Status>(canceled());
  if (core::Is(err, core::DeadlineExceeded())) return *core::As<::status::Status>(deadlineExceeded());
  return rpcstatus::AppErrorStatus(0, core::Sprintf("stream aborted: %v", err));
}

core::Error streamImpl::SendProto(const google::protobuf::Message& message) {
  return sendProto(message, true, nullptr);
}

core::Error streamImpl::NonBlockingSendProto(const google::protobuf::Message& message) {
  return sendProto(message, false, nullptr);
}

// Encodes outside the lock, then waits under mu until the balance covers the cost. With `close`
// given, the message is put into that command and not queued, so the caller sends both as one.
core::Error streamImpl::sendProto(const google::protobuf::Message& m, bool block, closeSendCmd* close) {
  if (const logging::Verbose v = logging::V(2)) v.Infof(internal::withMessageType("%v.sendProto %T", m), *this);
  const core::Time start = core::Now();
  // The destructor runs on every return path, so time spent waiting for tokens counts too.
  struct addOnReturn {
    Call& call;
    core::Time start;
    ~addOnReturn() { addElapsed(call.elapsedOnSend, core::Now() - start); }
  } spent{*call, start};

  internal::pooledMessage encoded;
  // Abort takes mu itself, so it is called before the lock below.
  if (core::Error err = encodeInto(m, encoded.msg)) {
    if (isServer && Flags().rpc_server_response_marshal_error_as_server_error) {
      err = rpcstatus::Default(err, rpcstatus::ServerError)->Err();
    }
    if (const logging::Verbose v = logging::V(2)) v.Infof("%v.sendProto -> marshal error %v", *this, err);
    Abort(err);
    return err;
  }

  std::unique_lock lock(mu);
  const rpctypes::TokenUnit unit = tokenUnit.load(std::memory_order_relaxed);
  // Without flow control the cost is 0, which leaves the balance unchanged.
  const int64_t cost = useTokens ? tokenCost(unit, static_cast<int64_t>(encoded.msg->pay.size)) : 0;
  // The limit of this side's sending direction.
  const int64_t limit = isServer ? initialServerTokens : initialClientTokens;
  const bool graceFlag = Flags().rpc_enable_grace_mode;
  const bool grace = graceFlag && unit != rpctypes::TokenUnitByte;
  // A message larger than the whole limit is refused at once instead of waiting: in BYTE units, 8
  // bytes against a limit of 7 abort the stream. A non-blocking send goes on to the balance check
  // and leaves the stream intact.
  if (useTokens && block && limit < cost && !grace) {
    if (const logging::Verbose v = logging::V(2)) {
      v.Infof("%v.sendProto need %d tokens, which is more than limit %d return error", *this, cost, limit);
    }
    lock.unlock();
    Abort(errInsufficientQuota());
    return errInsufficientQuota();
  }
  // Each wake-up checks everything again. The abort comes first because Abort also sets
  // sendClosed, and its status tells more than "stream closed".
  for (;;) {
    if (abortStatus != nullptr) {
      if (const logging::Verbose v = logging::V(2)) v.Infof("%v.sendProto -> abort %v", *this, *abortStatus);
      return abortStatus->Err();
    }
    if (sendClosed) {
      if (const logging::Verbose v = logging::V(2)) v.Infof("%v.sendProto -> stream closed", *this);
      return streamClosed();
    }
    // Under grace mode a positive balance sends a message of any size.
    const bool lacking = useTokens && cost > tokens && !(graceFlag && unit == rpctypes::TokenUnitByteGrace && tokens > 0);
    if (!lacking) break;
    if (!block) {
      if (const logging::Verbose v = logging::V(2)) {
        v.Infof("%v.sendProto need %d tokens, have %d return error. ", *this, cost, tokens);
      }
      return errInsufficientQuota();
    }
    // No grant comes any more: waiting would never end.
    if (grantsEnded) {
      if (const logging::Verbose v = logging::V(2)) {
        v.Infof("%v.sendProto need %d tokens, have %d, the call ended: return error", *this, cost, tokens);
      }
      return errInsufficientQuota();
    }
    if (const logging::Verbose v = logging::V(2)) {
      v.Infof("%v.sendProto need %d tokens, have %d, waiting for more tokens", *this, cost, tokens);
    }
    // Called with mu held, just before the wait gives it up.
    internal::streamWaitsProbe()();
    tokenCond.wait(lock);
  }
  if (const logging::Verbose v = logging::V(2)) v.Infof("%v.sendProto -> ok", *this);
  // Under byte grace the balance may go negative: 3 tokens and a cost of 8 leave -5, and further
  // sends wait until grants lift it above 0.
  tokens -= cost;
  tokenCond.notify_all();
  if (close != nullptr) {
    close->msg = std::move(encoded.msg);
  } else {
    // Queued under the same hold of mu that spent the tokens, so messages are queued in the order
    // in which they passed the check.
    sendCmd(rpc::sendCmd{.msg = std::move(encoded.msg)});
  }
  return {};
}

core::Error streamImpl::CloseSend() {
  const core::Time start = core::Now();
  if (const logging::Verbose v = logging::V(2)) v.Infof("%v.CloseSend", *this);
  core::Error err = sendAndHalfClose(nullptr);
  addElapsed(call->elapsedOnCloseSend, core::Now() - start);
  return err;
}

core::Error streamImpl::sendAndHalfClose(const google::protobuf::Message* m) {
  // Shared with the sending task, because an abort lets this caller return while the command is
  // still queued.
  auto close = std::make_shared<closeSendCmd>();
  if (m != nullptr) {
    if (core::Error err = sendProto(*m, true, close.get())) return err;
  }
  // sendProto has given up mu, so another thread may have closed or aborted the stream since. Both
  // are checked again.
  std::unique_lock lock(mu);
  if (abortStatus != nullptr) return abortStatus->Err();
  if (sendClosed) return streamClosed();
  sendClosed = true;
  // Blocked senders see the closed state.
  tokenCond.notify_all();
  sendCmd(close);
  for (;;) {
    if (abortStatus != nullptr) {
      if (const logging::Verbose v = logging::V(2)) v.Infof("%v.CloseSend -> abort %v", *this, *abortStatus);
      return abortStatus->Err();
    }
    if (close->done) {
      // With both halves closed the empty command wakes the sending task to finish. If receiving
      // is still open, the receive path does this later.
      if (recvClosed) {
        if (const logging::Verbose v = logging::V(2)) v.Infof("%v.CloseSend shutting down stream", *this);
        sendCmd(emptyCmd{});
      }
      if (const logging::Verbose v = logging::V(2)) v.Infof("%v.CloseSend -> done %v", *this, close->err);
      return close->err;
    }
    if (const logging::Verbose v = logging::V(2)) v.Infof("%v.CloseSend waiting", *this);
    internal::streamWaitsProbe()();
    close->cond.wait(lock);
  }
}

void streamImpl::endGrants() {
  std::lock_guard lock(mu);
  // Lasting, but checked only when tokens are lacking, so a send the balance covers still goes
  // out.
  grantsEnded = true;
  tokenCond.notify_all();
}

void streamImpl::Abort(core::Error err) {
  if (const logging::Verbose v = logging::V(2)) v.Infof("%v.Abort(%v)", *this, err);
  std::shared_ptr<const ::status::Status> st;
  {
    // The lock ends with this block, because cancelling the server call below re-enters Abort,
    // which takes mu.
    std::unique_lock lock(mu);
    // An abort closes both halves, so the first status stays. With one half still open, an abort
    // takes effect.
    if (sendClosed && recvClosed) {
      lock.unlock();
      if (const logging::Verbose v = logging::V(2)) v.Infof("%v.Abort(%v) -> stream already done", *this, err);
      return;
    }
    st = std::make_shared<const ::status::Status>(rpc::abortStatus(err));
    abortStatus = st;
    sendCmd(abortCmd{.st = st});
    sendClosed = true;
    recvClosed = true;
    recvCond.notify_all();
    tokenCond.notify_all();
  }
  // The cancellation aborts the stream again, which finds it done.
  if (isServer) call->cancelServerCall(st.get());
}

namespace internal {

// Does nothing by default. Tests replace it to learn that a thread is about to wait. The send path
// calls it with mu held, so a replacement must not lock the stream.
core::Replaceable<void()>& streamWaitsProbe() {
  static auto* probe = new core::Replaceable<void()>([] {});
  return *probe;
}

}  // namespace internal

}  // namespace rpc
