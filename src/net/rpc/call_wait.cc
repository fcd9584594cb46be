// The wait of a client call after its first send: responses handled,
// failed attempts resent (at once, or after a delay through the call's one
// resend timer), the cancellation processed.
#include <google/protobuf/duration.pb.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "core/format.h"
#include "core/peer_seconds.h"
#include "core/signal.h"
#include "core/timer.h"
#include "net/rpc/call.h"
#include "net/rpc/call_queues.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/core_flags.h"
#include "net/rpc/exec_trace.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/goaway.pb.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/wire_message.h"
#include "util/status/status.h"

namespace rpc {
namespace {

// The way of the resend timer and of the channel's close to the call's
// event queue. The wait cuts it when it ends, so a run that was already
// under way pushes nothing once the caller may free the call.
struct resendTarget {
  std::mutex mu;
  eventQueue* q = nullptr;  // under mu

  // Queues the resend now, unless the wait has ended.
  void resendNow() {
    clientEvent e;
    e.kind = evRetry;
    push(std::move(e));
  }
  // Fails a call that is on no backend connection because its channel is
  // closing; a call on one ignores it (the connection's close fails it).
  void channelClosed() {
    clientEvent e;
    e.kind = evError;
    e.err = statusClosing();
    e.status = ::status::FromError(e.err).first;
    push(std::move(e));
  }
  void push(clientEvent e) {
    std::lock_guard held(mu);
    if (q != nullptr) q->push(std::move(e));
  }
};

// Tells a wait that starts on no backend connection (a stream that has not
// sent its first message) when the channel's close begins: no connection
// will fail the call, and nothing else might wake it.
class closeWatch {
 public:
  closeWatch(std::shared_ptr<resendTarget> target, const core::Signal& channelCloses)
      : stop_(channelCloses.OnClose([target = std::move(target)] { target->channelClosed(); })) {}
  ~closeWatch() { (void)stop_(); }
  closeWatch(const closeWatch&) = delete;
  closeWatch& operator=(const closeWatch&) = delete;

 private:
  const std::function<bool()> stop_;
};

// The resend timer of one wait: made at the first delayed resend, reset for
// later ones, stopped when the wait ends. A delay also ends when the
// channel's close begins: the resend then fails at once with the closing
// status instead of after the rest of the delay (a server's backoff may be
// long).
class resendTimer {
 public:
  resendTimer(std::shared_ptr<resendTarget> target, const core::Signal& channelCloses)
      : target_(std::move(target)), channelCloses_(channelCloses) {}
  ~resendTimer() {
    if (timer_ != nullptr) timer_->Stop();
    if (stopOnClose_) stopOnClose_();
  }
  resendTimer(const resendTimer&) = delete;
  resendTimer& operator=(const resendTimer&) = delete;

  void arm(core::Duration delay) {
    if (timer_ != nullptr) {
      timer_->Reset(delay);
      return;
    }
    timer_ = std::make_unique<core::Timer>(delay, [target = target_] { target->resendNow(); });
    stopOnClose_ = channelCloses_.OnClose([target = target_] { target->resendNow(); });
  }

 private:
  const std::shared_ptr<resendTarget> target_;
  const core::Signal channelCloses_;
  std::unique_ptr<core::Timer> timer_;
  std::function<bool()> stopOnClose_;
};

// The error an error event carries: its error, else its status.
core::Error eventError(const clientEvent& ev) {
  if (ev.err) return ev.err;
  if (ev.status.has_value()) return ev.status->Err();
  return core::Error();
}

// The backoff a server announced, for the log line.
core::Duration announcedBackoff(const google::protobuf::Duration& b) {
  return core::DurationFromWholeSeconds(b.seconds()) + std::chrono::nanoseconds(b.nanos());
}

}  // namespace

core::Replaceable<void()>& callWaitsProbe() {
  static auto* probe = new core::Replaceable<void()>([] {});
  return *probe;
}

core::Error Call::waitForEvents(const intercept::Params& ip) {
  const auto target = std::make_shared<resendTarget>();
  target->q = eventQueue.get();
  // Cut once the timer and the close watch are stopped: a run of either
  // already under way pushes nothing once the wait has returned.
  struct cutTarget {
    resendTarget& t;
    ~cutTarget() {
      std::lock_guard held(t.mu);
      t.q = nullptr;
    }
  } cut{*target};
  resendTimer timer(target, client->closeBegun);
  int64_t resends = 0;
  // Every backend connection the call has been on during this wait, kept
  // alive: an event from one the call has left may still be queued, and is
  // named in the log.
  std::vector<std::shared_ptr<netAddrConn>> used;
  auto currentConn = [this, &used] {
    std::shared_ptr<netAddrConn> current;
    {
      std::lock_guard held(mu);
      current = nc;
    }
    if (current != nullptr && std::find(used.begin(), used.end(), current) == used.end()) used.push_back(current);
    return current;
  };
  auto connName = [&used](const netAddrConn* c) {
    for (const std::shared_ptr<netAddrConn>& u : used) {
      if (u.get() == c) return u->String();
    }
    return c == nullptr ? rpc::String(c) : core::Sprintf("rpc.netAddrConn(%p)", c);
  };
  auto unexpected = [&](const clientEvent& ev, const netAddrConn* current) {
    if (const logging::Verbose v = logging::V(2)) {
      v.Infof("%s: unexpected response from %s (want %s)", *this, connName(ev.nc), connName(current));
    }
  };
  auto resend = [&] {
    core::Error err = client->sendRPC(this, ip);
    std::shared_ptr<netAddrConn> current = currentConn();
    if (!err) return;
    clientEvent failed;
    failed.kind = evError;
    failed.err = err;
    failed.status = ::status::FromError(err).first;
    failed.nc = current.get();
    eventQueue->push(std::move(failed));
  };
  std::optional<closeWatch> closing;
  if (currentConn() == nullptr) closing.emplace(target, client->closeBegun);

  for (;;) {
    callWaitsProbe()();
    clientEvent ev = eventQueue->pop();
    switch (ev.kind) {
      case evMessage: {
        const std::shared_ptr<netAddrConn> current = currentConn();
        if (ev.nc == nullptr || ev.nc != current.get()) {
          unexpected(ev, current.get());
          msgfree(ev.readReq.msg);
          continue;
        }
        if (handleResponse(current.get(), ev)) continue;
        return Err();
      }
      case evError: {
        const std::shared_ptr<netAddrConn> current = currentConn();
        if (ev.nc != current.get()) {
          unexpected(ev, current.get());
          msgfree(ev.readReq.msg);
          continue;
        }
        client->handleCallError(this, eventError(ev));
        bool retry = false;
        {
          std::lock_guard held(mu);
          const core::Error st = status != nullptr ? status->Err() : core::Error();
          // A bidirectional stream is never resent: its messages went out on
          // the connection it has lost.
          retry = !failFast && wireInBytes == 0 && bidiStream == nullptr &&
                  (Flags().rpc_client_enable_interceptor_retry_fix ? rpcstatus::IsTemporaryError(st)
                                                                   : !rpcstatus::IsPersistentError(st));
        }
        if (!retry) return Err();
        if (client->closing.load()) {
          // The resend would find its pick refused: the call ends with the
          // closing status, whatever failed this attempt.
          const std::optional<::status::Status> closed = ::status::FromError(statusClosing()).first;
          (void)setStatus(closed->code(), closed->msg());
          return Err();
        }
        ++resends;
        std::pair<core::Duration, bool> delay;
        std::shared_ptr<ConnectionFailureStatus> announced;
        if (Flags().rpc_opt_in_client_connection_failure_status && current != nullptr &&
            current->isConnectionFailureStatus.load()) {
          announced = current->connectionFailureStatus;
        }
        if (announced != nullptr && announced->has_backoff()) {
          if (const logging::Verbose v = logging::V(2)) {
            v.Infof("Connection Failure Status received, backoff %v", announcedBackoff(announced->backoff()));
          }
          delay = delayResendForConnectionFailureStatus(resends, announced->backoff());
        } else {
          // Without a backoff the usual rule holds, so a server announcing
          // failures cannot make its clients resend in a tight loop.
          delay = delayResend(resends);
        }
        if (delay.second) {
          timer.arm(delay.first);
        } else {
          resend();
        }
        continue;
      }
      case evRetry:
        execTraceLog()(Call::Context(this), "retry", "");
        resend();
        continue;
      case evCancel: {
        std::shared_ptr<const ::status::Status> recorded = cancelStatus.load();
        const ::status::Status st = ev.status.has_value() ? *ev.status
                                    : recorded != nullptr ? *recorded
                                                          : rpcstatus::New(rpcstatus::Canceled, "");
        return processCancelRequest(st);
      }
      default:
        logging::Errorf("unexpected control message type %d", static_cast<int>(ev.kind));
        msgfree(ev.readReq.msg);
        continue;
    }
  }
}

}  // namespace rpc
