// The end of a client call: the finishing step the call driver runs whatever
// the outcome, the status of an attempt whose connection went, and the
// security raise a server's refusal asks for.
#include "net/rpc/call_finish.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "core/clock.h"
#include "core/timer.h"
#include "net/proto2/bridge/message_set.h"
#include "net/rpc/call.h"
#include "net/rpc/call_context.h"
#include "net/rpc/call_link.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/common/security-level-insufficient.pb.h"
#include "net/rpc/debug_log.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/inbound_call.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "perftools/tracing/trace/trace.h"
#include "stats/numora/handle.h"

namespace rpc {

core::Error lostConnectionStatus(const Call& call, netAddrConn* nc, const core::Error& cause) {
  // The channel's close closes the wire before it fails the connection's
  // calls: a send that failed on the closed wire, or took the call off the
  // list before the close reached it, ends as the close would have ended it.
  if (call.client != nullptr && call.client->closing.load()) return statusClosing();
  if (nc != nullptr) {
    std::shared_lock held(nc->mu);
    if (nc->closing && nc->st) return nc->st;
  }
  return cause;
}

std::pair<SecState, bool> upgradeSecurity(Call& call) {
  std::shared_ptr<const ::status::Status> st;
  {
    std::lock_guard lock(call.mu);
    st = call.status;
  }
  if (st == nullptr || st->message_set() == nullptr) return {secStateDefault, false};
  if (!st->HasExtension(NeedsBetterSecurityLevel::message_set_extension)) return {secStateDefault, false};
  const int needed = st->message_set()->GetExtension(NeedsBetterSecurityLevel::message_set_extension)
                         .needed_security_level();
  SecState s = secNone;
  if (needed == secIntegrity || needed == secPrivacyAndIntegrity || needed == secStrongPrivacyAndIntegrity) {
    s = static_cast<SecState>(needed);
  }
  if (call.md != nullptr) return {s, call.md->states.Raise(s)};
  if (call.sd != nullptr) return {s, call.sd->states.Raise(s)};
  return {secStateDefault, false};
}

std::unique_ptr<finishedCall> Call::finishUsing(const std::vector<std::shared_ptr<CallOption>>& opts) {
  if (const logging::Verbose v = logging::V(2)) v.Infof("%v: finishUsing()", *this);

  if (trace::TracingEnabled(parentSpan)) {
    if (auto [inbound, found] = Inbound(parentCtx); found && inbound != nullptr) {
      inbound->LazyLog(std::make_shared<callLink>(methodName, id), false);
    }
  }

  std::shared_ptr<const ::status::Status> st;
  {
    std::lock_guard lock(mu);
    st = status;
  }
  if (st != nullptr && rpcstatus::IsCode(st->Err(), rpcstatus::InsufficientSecurityClient)) {
    if (auto [level, raised] = upgradeSecurity(*this); raised) {
      logging::Errorf(
          "Upgraded the security level of /%s.%s to %s (%d) in response to error %v.  Please rebuild this program "
          "with the latest protos.",
          service, methodName, SecStateString(level), static_cast<int>(level), *st);
    }
  }

  // The deadline timer and the parent's watch are stopped before the call's
  // context is finished. A run already begun is not waited for (its task
  // may be the one this call's path waits on): its cancellation comes too
  // late to change the outcome, and it does nothing once the call is gone.
  revokeHolds();

  std::unique_ptr<finishedCall> out;
  {
    std::lock_guard lock(mu);
    elapsed = core::Now() - Start;
    if (spanStarted) {
      runHooksLocked(hookClientFinished, nullptr);
      trace::Finish(*span);
    }
    ctx->finish(status.get());

    if (intercept::CheckClientReceive(interceptor.get())) {
      out = std::make_unique<finishedCall>();
      out->info = callInfo(*this);
      // Facts the receive interceptors do not get from here.
      out->info.Criticality.reset();
      out->info.IsRequestAttempt = false;
      if (sharedAttachment == nullptr) sharedAttachment = std::make_shared<intercept::SharedAttachment>();
      out->status = status;
      // The reply stays the caller's.
      std::shared_ptr<const google::protobuf::Message> replyView(std::shared_ptr<const google::protobuf::Message>(),
                                                                 reply);
      out->data.emplace(intercept::NewReceiveCallData(args, ReqExt.get(), EncryptedReqExt.get(), std::move(replyView),
                                                      RespExt.get(), &out->info,
                                                      numora != nullptr ? *numora : ::numora::Handle(),
                                                      out->status.get(), sharedAttachment.get()));
    }

    logMarblotOnRecv(*this);
    clear();
  }
  for (const std::shared_ptr<CallOption>& opt : opts) opt->after(this);
  return out;
}

}  // namespace rpc
