// What a client call hands its interceptor hooks when it starts, before
// each send and when it has finished, and how an injected error becomes the
// call's status.
#include <memory>
#include <utility>
#include <vector>

#include "net/base/netqos/netqos.h"
#include "net/rpc/call.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/conn.h"
#include "net/rpc/intercept/intercept.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "perftools/tracing/trace/trace.h"
#include "stats/numora/handle.h"
#include "util/status/classify.h"
#include "util/status/status.h"

namespace rpc {

// Each hook point fetches its own hook list, builds a data object, hands both to the facility and
// turns the error of the returned action into a result. Start and send do nothing without hooks;
// receive runs regardless. The points share one attachment, made when first needed and kept by the
// call. Start and receive store an injected error as the call's status through
// handleInjectedError, while send only returns a status and leaves the call's own alone. Params
// keeps the call ID as it was when interceptParams ran.
intercept::Params Call::interceptParams() const {
  return intercept::Params(id, packageName(), service, methodName, bidiStreaming, parentCtx,
                           client != nullptr ? client->Addr() : std::string());
}

core::Error Call::interceptClientStart(const intercept::Params& p) {
  std::shared_ptr<const std::vector<intercept::StartHook>> hooks =
      intercept::GetClientStart(interceptor.get());
  if (hooks == nullptr || hooks->empty()) return {};
  if (sharedAttachment == nullptr) sharedAttachment = std::make_shared<intercept::SharedAttachment>();
  intercept::StartCallData data = intercept::NewStartCallData(args, &ReqExt, sharedAttachment.get());
  // Without a record the function stays unset, so a hook has to test it before calling. The lambda
  // holds its own share of the record.
  if (securityStats != nullptr) {
    // Read without the call's lock: the record is set before the call
    // starts and not changed after.
    data.FillSecurityStats = [stats = securityStats](securitystats::Stats* out) {
      out->Scope = stats->Scope;
      out->Source = stats->Source;
      out->CredType = stats->CredType;
    };
  }
  intercept::ActionPtr action = intercept::HandClientStart(p, &data, *hooks);
  if (action != nullptr && action->GetError()) return handleInjectedError(action->GetError());
  return {};
}

std::optional<::status::Status> Call::interceptClientSend(rpc::conn* wire, const intercept::Params& p) {
  std::shared_ptr<const std::vector<intercept::SendHook>> hooks =
      intercept::GetClientSend(interceptor.get());
  if (hooks == nullptr || hooks->empty()) return std::nullopt;
  if (sharedAttachment == nullptr) sharedAttachment = std::make_shared<intercept::SharedAttachment>();
  // Both span and effectiveQOS are dereferenced unchecked, so they must be set before a send that
  // has hooks; a missing numora becomes a default handle.
  intercept::SendCallData data =
      intercept::NewSendCallData(args, ReqExt.get(), span->TraceID, *effectiveQOS,
                                 numora != nullptr ? *numora : ::numora::Handle(), sharedAttachment.get());
  if (wire != nullptr && wire->AuthInfo != nullptr) data.SetRemotePeer(wire->RemotePeer());
  intercept::ActionPtr action = intercept::HandClientSend(p, &data, *hooks);
  if (action == nullptr || !action->GetError()) return std::nullopt;
  const core::Error& e = action->GetError();
  // A status carried inside the error is returned with its own code; another error becomes
  // ClientError with the error's message.
  if (std::optional<::status::Status> carried = ::status::FromError(e).first) return carried;
  return rpcstatus::New(rpcstatus::ClientError, e.Message());
}

core::Error Call::interceptClientReceive(intercept::ReceiveCallData& cd, const intercept::Params& p) {
  std::shared_ptr<const std::vector<intercept::ReceiveHook>> hooks =
      intercept::GetClientReceive(interceptor.get());
  const std::vector<intercept::ReceiveHook> none;
  // The facility records its action in the data's attachment, hooks or not.
  if (cd.GetSharedAttachment() == nullptr) {
    if (sharedAttachment == nullptr) sharedAttachment = std::make_shared<intercept::SharedAttachment>();
    // The data is rebuilt around the call's attachment and assigned through the reference, so the
    // caller's cd changes too. The handle comes from the call, the other values from the old data.
    cd = intercept::NewReceiveCallData(cd.GetRequest(), cd.GetReqExt(), cd.EncryptedReqExt(), cd.GetResp(),
                                       cd.GetRespExt(), cd.GetCallInfo(),
                                       numora != nullptr ? *numora : ::numora::Handle(), cd.GetStatus(),
                                       sharedAttachment.get());
  }
  intercept::ActionPtr action = intercept::HandClientReceive(p, &cd, hooks != nullptr ? *hooks : none);
  // The hooks have run by now, but their error counts only for a non-bidirectional call that has
  // not already failed, so it cannot replace an earlier failure.
  if (!bidiStreaming && !Err() && action != nullptr && action->GetError()) {
    return handleInjectedError(action->GetError());
  }
  return {};
}

core::Error Call::handleInjectedError(const core::Error& e) {
  std::lock_guard lock(mu);
  if (std::optional<::status::Status> carried = ::status::FromError(e).first) {
    status = std::make_shared<const ::status::Status>(std::move(*carried));
  } else {
    setStatusLocked(rpcstatus::ClientError, e.Message());
  }
  if (status->ok()) return {};
  return status->Err();
}

}  // namespace rpc
