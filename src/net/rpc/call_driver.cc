// The driver of a client call placed through a stub: preparation, the start
// interceptors, the request header, the parent watch, the start, the first
// send, the wait and the stop, in that order, with the finishing step on
// every return once the call is prepared; for a legacy stream the task that
// delivers its messages into the caller's queue.
#include <google/protobuf/message.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context_object.h"
#include "core/signal.h"
#include "net/rpc/call.h"
#include "net/rpc/call_context.h"
#include "net/rpc/call_finish.h"
#include "net/rpc/call_queues.h"
#include "net/rpc/client.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/exec_trace.h"
#include "net/rpc/intercept/intercept.h"
#include "net/rpc/legacy_delivery.h"
#include "net/rpc/legacyutil/stream_type.h"
#include "net/rpc/registry/registry.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "privacy/context/propagation/propagation.h"
#include "privacy/context/privacycontext/privacycontext.h"
#include "util/status/status.h"

namespace rpc {
namespace {

// The first method named `name` of the service descriptor `sd`; null when it
// has none.
const MethodDesc* findMethod(const ServiceDesc* sd, std::string_view name) {
  if (sd == nullptr) return nullptr;
  for (const MethodDesc& m : sd->Methods) {
    if (m.MethodName == name) return &m;
  }
  return nullptr;
}

// The task delivering a legacy stream's messages into its caller's queue,
// on a thread of its own; its result is read once it ended. It reaches the
// call's stream queue only, and the driver joins it before the call
// finishes: the caller's context, the deadline, or the channel's close of an
// answer it cut ends a delivery the caller no longer reads.
class deliveryTask {
 public:
  deliveryTask(core::Context parent, core::Signal deadline, core::Time deadlineAt, core::Signal channelCloses,
               std::shared_ptr<LegacyStreamQueue> q, protoMessageQueue* s)
      : s_(s),
        thread_([this, parent = std::move(parent), deadline = std::move(deadline), deadlineAt,
                 channelCloses = std::move(channelCloses), verdict = verdict_, q = std::move(q)] {
          result_ = streamSender(parent, deadline, deadlineAt, channelCloses, verdict, *q, *s_);
        }) {}
  deliveryTask(const deliveryTask&) = delete;
  deliveryTask& operator=(const deliveryTask&) = delete;
  ~deliveryTask() {
    if (thread_.joinable()) shutdown();
  }

  // Tells the task whether the call's answer came whole; only the first
  // verdict counts. Given by the driver alone.
  void answered(bool complete) {
    if (verdict_.complete.Closed() || verdict_.cut.Closed()) return;
    (complete ? verdict_.complete : verdict_.cut).Close();
  }

  // Ends the stream queue after what it holds, then waits for the task's
  // result. An answer with no verdict yet counts as cut, so a close never
  // leaves the task waiting for one.
  core::Error shutdown() {
    answered(false);
    s_->push(nullptr);
    thread_.join();
    return result_;
  }

 private:
  protoMessageQueue* const s_;
  const answerVerdict verdict_;
  core::Error result_;  // written by the task, read after it joined
  std::thread thread_;
};

}  // namespace

core::Error Call::invokeStream(ClientCallDesc d) {
  const std::string method = std::move(d.MethodName);
  const MethodDesc* desc = d.MethodDesc;
  const google::protobuf::Message* request = d.Request;
  google::protobuf::Message* replyTo = d.Reply;
  std::shared_ptr<LegacyStreamQueue> callerQueue = std::move(d.Stream);
  const std::vector<std::shared_ptr<CallOption>> opts = std::move(d.CallOptions);
  d = ClientCallDesc{};
  setMethod(method);
  const onCallPath onPath(*this);

  if (desc == nullptr) {
    desc = findMethod(svcd != nullptr ? svcd : LookupService(service), methodName);
    if (desc == nullptr) {
      return setStatus(rpcstatus::ClientError, "unknown method " + methodName);
    }
  }
  md = desc;
  // The prototype of a streamed message comes from the descriptor found
  // above, so a caller that names only the method still gets one.
  std::unique_ptr<google::protobuf::Message> prototype;
  if (callerQueue != nullptr && desc->StreamType != nullptr) prototype.reset(desc->StreamType->New());

  auto [timeout, prepared] = startUsing(request, std::move(prototype), replyTo, opts);
  const intercept::Params ip = interceptParams();
  const core::Error started = interceptClientStart(ip);

  std::optional<deliveryTask> delivery;
  core::Error r = [&]() -> core::Error {
    if (started) return started;
    if (prepared) return prepared;
    if (core::Error err = initReq(timeout)) return err;
    watchParentDone();
    client->startRPC(this);
    {
      std::lock_guard held(mu);
      if (!req->has_stream_header()) {
        privacycontext::Outgoing out = propagation::GetForRequest(core::ContextFromObject(ctx));
        if (out.st.code() == 0 && out.pc != nullptr) *req->mutable_privacy_context() = *out.pc;
      }
    }
    if (callerQueue != nullptr && streamQueue != nullptr) {
      delivery.emplace(parentCtx, deadlineDone.value_or(core::Signal()), ctx->deadline, client->closeBegun,
                       callerQueue, streamQueue.get());
    }
    if (core::Error err = client->sendRPC(this, ip)) {
      clientEvent failed;
      failed.kind = evError;
      failed.err = err;
      failed.status = ::status::FromError(err).first;
      {
        std::lock_guard held(mu);
        failed.nc = nc.get();
      }
      eventQueue->push(std::move(failed));
    }
    (void)waitForEvents(ip);
    // A delivery the channel's close stopped waits for this: the close cuts
    // only an answer whose end (its final response, or an error response)
    // had not been handled, which the wait loop, on this task, marks by
    // `streaming`.
    if (delivery.has_value()) delivery->answered(!streaming);
    execTraceLog()(Call::Context(this), "stopRPC", "");
    client->stopRPC(this);
    return Err();
  }();

  if (delivery.has_value()) {
    const core::Error stopped = delivery->shutdown();
    std::optional<::status::Status> st = ::status::FromError(stopped).first;
    if (st.has_value() && !st->ok() && !r) {
      (void)setStatus(static_cast<int32_t>(st->code()), st->msg());
      r = Err();
    }
  }
  std::unique_ptr<finishedCall> finished = finishUsing(opts);
  if (finished != nullptr && finished->data.has_value()) {
    if ((md->OptionalFields & MDStreamType) != 0) finished->info.LegacyStreamType = legacyutil::Legacy;
    if (core::Error err = interceptClientReceive(*finished->data, ip)) r = err;
  }
  return r;
}

}  // namespace rpc
