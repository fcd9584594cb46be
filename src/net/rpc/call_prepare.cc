// Preparing a client call before it is started: its options, what it knows
// about itself (kind, fail-fast, security flags, tracing and stats context,
// deadline and deadline timer), and the request header every attempt carries.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "core/timer.h"
#include "net/proto2/bridge/message_set.h"
#include "net/rpc/call.h"
#include "net/rpc/call_context.h"
#include "net/rpc/call_queues.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/inbound_call.h"
#include "net/rpc/intercept/securitystats.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "perftools/tracing/trace/trace.h"
#include "security/context/originalauthorityforwarding/forwarding.h"
#include "stats/numora/handle.h"
#include "util/status/status.h"

namespace rpc {

namespace {

// The first failure of the options, the authority operation and the copy of
// the context values.
core::Error runOptions(Call& call, const std::vector<std::shared_ptr<CallOption>>& opts) {
  // The channel's defaults run first, so an option given for this call can overwrite what a
  // default set.
  if (call.client != nullptr) {
    for (const std::shared_ptr<CallOption>& opt : call.client->defaultCallOpts) {
      if (core::Error err = opt->before(&call)) return err;
    }
  }
  for (const std::shared_ptr<CallOption>& opt : opts) {
    if (core::Error err = opt->before(&call)) return err;
  }
  // Runs after the options, so it is handed the extension sets as they left them.
  if (call.authority) {
    if (core::Error err = call.authority(call.parentCtx, call.ReqExt.get(), call.EncryptedReqExt.get())) return err;
  }
  return copyContextValuesIntoCall(call.parentCtx, call);
}

bool isStreamingMethod(const MethodDesc& md) { return (md.OptionalFields & MDStreamType) != 0; }

}  // namespace

core::Error Call::initOptions(const std::vector<std::shared_ptr<CallOption>>& opts) {
  // fetch_add returns the old count: the first use computes 0 + 1 and passes, a second computes 2
  // and ends the process.
  if (atomicUseCount.fetch_add(1) + 1 > 1) {
    logging::Fatalf("rpc: do not reuse rpc.Calls; use a new Call each time: %+v", *this);
  }
  if (core::Error err = runOptions(*this, opts)) {
    // Nothing else sees the call yet: no lock, and no record.
    status = std::make_shared<const ::status::Status>(rpcstatus::New(rpcstatus::ClientError, err.Message()));
    return status->Err();
  }
  if (client != nullptr) {
    const int32_t source = securityStats != nullptr ? static_cast<int32_t>(securityStats->Source) : 0;
    // The set is moved in and replaced by whatever comes back, so the second step must follow and
    // take its pointer from the new set. The source is 0 when the call has no security record.
    EncryptedReqExt = originalauthorityforwarding::MaybeForward(
        parentCtx, std::move(EncryptedReqExt), source, service, methodName,
        [this] { return incomingEndpointRPCInfo(); }, !client->security.empty());
    originalauthorityforwarding::MaybeAugmentOriginalAuthority(parentCtx, EncryptedReqExt.get(), source, service,
                                                               methodName);
  }
  return {};
}

std::pair<std::string, std::string> Call::incomingEndpointRPCInfo() const {
  auto [inbound, found] = Inbound(parentCtx);
  // Without a server call in the parent context both strings are empty.
  if (!found || inbound == nullptr) return {};
  return ParseMethod(inbound->Method());
}

std::pair<core::Duration, core::Error> Call::startUsing(const google::protobuf::Message* args,
                                                        std::unique_ptr<google::protobuf::Message> inter,
                                                        google::protobuf::Message* reply,
                                                        const std::vector<std::shared_ptr<CallOption>>& opts) {
  if (const logging::Verbose v = logging::V(2)) v.Infof("%v: startUsing(/%s.%s)", *this, service, methodName);
  // Options run before mu is taken and before used is set. On success the returned duration is the
  // call's timeout, zero meaning none, in the form initReq takes.
  if (core::Error err = initOptions(opts)) return {core::Duration(0), err};

  std::lock_guard lock(mu);
  if (used) logging::Fatalf("rpc: Call structure already in use: %+v", *this);
  used = true;

  SecState sec = secStateDefault;
  FailFastOption descFailFast = failFastDefault;
  std::pair<int64_t, bool> descTimeout{0, false};
  // A stream descriptor wins over a method descriptor when both are set, and having neither ends
  // the process. With a method descriptor, inter must be given exactly when the method is
  // streaming; a mismatch fails the call with ClientError.
  if (sd != nullptr) {
    multipleResponses = true;
    sec = sd->secState();
    descFailFast = sd->failFast();
    descTimeout = sd->timeout();
  } else if (md != nullptr) {
    if (isStreamingMethod(*md)) {
      if (inter == nullptr) {
        return {core::Duration(0),
                setStatusLocked(rpcstatus::ClientError, "method /" + service + "." + methodName + " requires streaming")};
      }
      multipleResponses = true;
    } else if (inter != nullptr) {
      return {core::Duration(0),
              setStatusLocked(rpcstatus::ClientError, "method /" + service + "." + methodName + " cannot stream")};
    }
    sec = md->secState();
    descFailFast = md->failFast();
    descTimeout = md->timeout();
  } else {
    logging::Fatal("rpc: call.md and call.sd are both nil");
  }

  eventQueue = std::make_unique<rpc::eventQueue>();
  this->reply = reply;
  this->args = args;
  // Taken after the options have run, so their time does not count against a channel or descriptor
  // timeout, but does use up a deadline from the context.
  Start = core::Now();

  // A choice made for the call beats the descriptor's; if both are left at default, the call is
  // not fail-fast.
  if (userFailFast != failFastDefault) {
    failFast = userFailFast != failFastFalse;
  } else {
    failFast = descFailFast == failFastTrue;
  }

  const bool secureChannel = client != nullptr && !client->security.empty();
  // The comparisons rely on the order of the security levels. For example, secIntegrity on a
  // secure channel without forceEncrypt gives signed but not encrypted, so wireSecurityLevel is 1.
  signed_ = sec > secNone || secureChannel || forceEncrypt;
  encrypted = sec > secIntegrity || forceEncrypt;
  if (!secureChannel) {
    if (const logging::Verbose v = logging::V(2)) v.Infof("using insecure channel for %v", methodName);
    encrypted = false;
    signed_ = false;
  }
  wireSecurityLevel = encrypted ? 2 : signed_ ? 1 : 0;
  privacyBoosted = false;

  // A parent span set earlier is kept; the context is only the fallback.
  if (parentSpan == nullptr) {
    if (auto [parent, found] = ::trace::FromContext(parentCtx); found) parentSpan = parent;
  }
  if (std::optional<core::Time> deadline = parentCtx.Deadline()) ctx->deadline = *deadline;
  if (auto [stats, found] = ::numora::FromContext(parentCtx); found) {
    numora = std::make_shared<::numora::Handle>(std::move(stats));
  }
  if (md != nullptr && isStreamingMethod(*md)) {
    streaming = true;
    this->inter = std::move(inter);
    streamQueue = std::make_unique<protoMessageQueue>();
  }

  core::Duration timeout{0};
  // The first source present wins, not the shortest: with a context deadline 5 s away and a
  // channel timeout of 1 s, the timeout is 5 s. The descriptor's value is used only when neither
  // of those exists.
  if (ctx->deadline != core::Time{}) {
    timeout = std::chrono::duration_cast<core::Duration>(ctx->deadline - Start);
    // A deadline already reached still fires the timer, at once.
    if (timeout <= core::Duration(0)) timeout = core::Duration(1);
  } else if (client != nullptr && client->timeout != core::Duration(0)) {
    timeout = client->timeout;
  } else if (descTimeout.second && descTimeout.first > 0) {
    timeout = core::Duration(descTimeout.first);
  }

  if (timeout > core::Duration(0)) {
    const core::Time d = Start + std::chrono::duration_cast<core::Time::duration>(timeout);
    // An earlier deadline is never moved later. If the context's deadline passed 2 s ago, timeout
    // was raised to one tick, d falls just after Start, and the old deadline stays.
    if (ctx->deadline == core::Time{} || d < ctx->deadline) ctx->deadline = d;
    deadlineDone.emplace();
    // The run reaches the call through its share, so the call's end never
    // waits for a run the timer task has begun.
    deadlineTimer = std::make_unique<core::Timer>(timeout, [ref = self, done = *deadlineDone] {
      // Ends a send's wait for the writer before the cancellation is queued.
      done.Close();
      holdPoint()("deadline timer cancels");
      (void)ref->with([](Call& call) {
        if (const logging::Verbose v = logging::V(2)) v.Infof("rpc: %s timeout expired", call);
        call.cancelForDeadline();
      });
    });
  }
  return {timeout, core::Error()};
}

// Needs startUsing to have run, for signed_. Every failing return comes before req is assigned, so
// a failure leaves the previous header in place.
core::Error Call::initReq(core::Duration timeout) {
  auto header = std::make_unique<RPC_Request>();
  header->set_method(Method());
  if (EncryptedReqExt != nullptr) {
    // startUsing clears signed_ on an insecure channel and sets it on a secure one, so this one
    // flag tells the two apart.
    if (!signed_) return setStatus(rpcstatus::ClientError, "cannot use encrypted extensions on insecure channel");
    std::string bytes;
    // Partial serialisation does not check required fields, so they are checked first, which also
    // lets the error name the missing ones.
    if (!EncryptedReqExt->IsInitialized()) {
      return setStatus(rpcstatus::ClientError,
                       core::Sprintf("marshal EncryptedReqExt: %v",
                                     "missing required fields: " + EncryptedReqExt->InitializationErrorString()));
    }
    if (!EncryptedReqExt->SerializePartialToString(&bytes)) {
      return setStatus(rpcstatus::ClientError, core::Sprintf("marshal EncryptedReqExt: %v", "message too large"));
    }
    header->set_encrypted_extensions(std::move(bytes));
  }
  // The caller's set itself: the header refers to it and `ReqExt` keeps it.
  if (ReqExt != nullptr) header->unsafe_arena_set_allocated_request_extensions(ReqExt.get());
  // From here on no step may return early: the local header now points to the caller's set, and
  // destroying it would delete that set.
  if (md != nullptr) {
    if (md->DuplicateSuppression) header->set_suppress_dups(true);
    if (isStreamingMethod(*md)) header->set_streaming(true);
  }
  if (timeout > core::Duration(0)) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    // Whole seconds and the nanosecond rest are converted apart: 1.5 s becomes 1 + 500000000 /
    // 1e9.
    header->set_deadline(static_cast<double>(whole.count()) + static_cast<double>((timeout - whole).count()) / 1e9);
  }
  // The assignment below destroys any header left from an earlier attempt, which would take the
  // shared set with it, so this has to come first.
  releaseSharedReqExt();
  req = std::move(header);
  return {};
}

}  // namespace rpc
