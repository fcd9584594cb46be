// The call data, the hook lists and the hook runner with its delay.
#include "net/rpc/intercept/intercept.h"

#include <google/protobuf/descriptor.h>

#include "core/format.h"
#include "net/proto2/schema_lookup.h"
#include "net/rpc/rpcstatus/rpcstatus.h"

namespace intercept {

// Builds the data that client hooks see and runs the hook lists at a call's start, send and
// receive. For each point a getter picks the list, and a runner calls the hooks, records the
// chosen action in the call's SharedAttachment and then waits out the action's delay. The three
// points share that attachment, so a later hook can read what an earlier point chose or stored.
// When the context ends during the delay, start and send give a null action, while receive gives
// an action carrying an RPC-space error.
Params::Params(uint64_t callID, std::string packageName, std::string service, std::string method, bool bidiStreaming,
               core::Context context, std::string dialAddr)
    : callID_(callID),
      packageName_(std::move(packageName)),
      service_(std::move(service)),
      method_(std::move(method)),
      bidiStreaming_(bidiStreaming),
      context_(std::move(context)),
      dialAddr_(std::move(dialAddr)) {}

const std::any* SharedAttachment::GetAttr(const AttrKey* key) const {
  if (customAttr_ == nullptr) return nullptr;
  auto it = customAttr_->find(key);
  // The pointer aims into the map's own node, so adding other keys leaves it valid, but a SetAttr
  // under the same key changes the value behind it.
  return it == customAttr_->end() ? nullptr : &it->second;
}

// Only the key's address is kept, so the key object has to live as long as the attachment is in
// use. Storing again under the same key replaces the value.
void SharedAttachment::SetAttr(const AttrKey* key, std::any value) {
  if (key == nullptr) return;
  if (customAttr_ == nullptr) customAttr_ = std::make_unique<std::map<const AttrKey*, std::any>>();
  (*customAttr_)[key] = std::move(value);
}

// Stores the action and returns a second pointer to it for the caller to pass on. Null is stored
// too, which clears what an earlier run left in the slot.
ActionPtr recordStartAction(SharedAttachment* a, ActionPtr action) { return a->clientStartAction_ = std::move(action); }
ActionPtr recordSendAction(SharedAttachment* a, ActionPtr action) { return a->clientSendAction_ = std::move(action); }
ActionPtr recordReceiveAction(SharedAttachment* a, ActionPtr action) {
  return a->clientReceiveAction_ = std::move(action);
}

core::Error alreadyPresentExtension(int number) {
  const auto* ext = proto2::FindExtension(proto2::bridge::MessageSet::descriptor(), number);
  // Without a descriptor the decimal number stands in for the name, so number 1234 would read
  // "already-present extension 1234".
  const std::string name = ext != nullptr ? ext->full_name() : std::to_string(number);
  return status::Errorf(status::kAlreadyExists, "intercept: setting already-present extension %s on request", name);
}

StartCallData::StartCallData(const google::protobuf::Message* request, MessageSetSlot* reqExt,
                             SharedAttachment* sharedAttachment)
    : request_(request), reqExt_(reqExt), sharedAttachment_(sharedAttachment) {}

// nullopt means no handle; a handle whose tag list is empty still gives a value.
std::optional<std::vector<numora::Tag>> numoraTags(const numora::Handle& handle) {
  if (!handle) return std::nullopt;
  return handle.Tags();
}

// The request, message set and attachment are borrowed as plain pointers and must outlive this
// object. remotePeer_ starts empty until SetRemotePeer fills it.
SendCallData::SendCallData(const google::protobuf::Message* request, const proto2::bridge::MessageSet* reqExt,
                           uint64_t traceID, netqos::Class qos, numora::Handle numora,
                           SharedAttachment* sharedAttachment)
    : request_(request),
      reqExt_(reqExt),
      traceID_(traceID),
      qos_(qos),
      numora_(std::move(numora)),
      sharedAttachment_(sharedAttachment) {}

core::Error SendCallData::SetRemotePeer(rpctypes::Peer peer) {
  if (remotePeer_) return core::New("RemotePeer is already set, should only be set once");
  remotePeer_ = std::move(peer);
  return core::Error();
}

// Only the response is co-owned, which lets SetRespMessage swap it; the other pointers are
// borrowed and must outlive this object.
ReceiveCallData::ReceiveCallData(const google::protobuf::Message* request, const proto2::bridge::MessageSet* reqExt,
                                 const proto2::bridge::MessageSet* encryptedReqExt,
                                 std::shared_ptr<const google::protobuf::Message> resp,
                                 const proto2::bridge::MessageSet* respExt, const rpctypes::CallInfo* callInfo,
                                 numora::Handle numora, const status::Status* status,
                                 SharedAttachment* sharedAttachment)
    : request_(request),
      reqExt_(reqExt),
      encryptedReqExt_(encryptedReqExt),
      resp_(std::move(resp)),
      respExt_(respExt),
      callInfo_(callInfo),
      numora_(std::move(numora)),
      status_(status),
      sharedAttachment_(sharedAttachment) {}

StartCallData NewStartCallData(const google::protobuf::Message* request, MessageSetSlot* reqExt,
                               SharedAttachment* sharedAttachment) {
  return StartCallData(request, reqExt, sharedAttachment);
}

SendCallData NewSendCallData(const google::protobuf::Message* request, const proto2::bridge::MessageSet* reqExt,
                             uint64_t traceID, netqos::Class qos, numora::Handle numora,
                             SharedAttachment* sharedAttachment) {
  return SendCallData(request, reqExt, traceID, qos, std::move(numora), sharedAttachment);
}

ReceiveCallData NewReceiveCallData(const google::protobuf::Message* request, const proto2::bridge::MessageSet* reqExt,
                                   const proto2::bridge::MessageSet* encryptedReqExt,
                                   std::shared_ptr<const google::protobuf::Message> resp,
                                   const proto2::bridge::MessageSet* respExt, const rpctypes::CallInfo* callInfo,
                                   numora::Handle numora, const status::Status* status,
                                   SharedAttachment* sharedAttachment) {
  return ReceiveCallData(request, reqExt, encryptedReqExt, std::move(resp), respExt, callInfo, std::move(numora),
                         status, sharedAttachment);
}

Interceptor& globalHooks() {
  static auto* const hooks = new Interceptor;
  return *hooks;
}

namespace {

// The process-wide list itself (never destroyed, so the pointer owns nothing)
// or a new list of the process-wide hooks and then the channel's.
template <typename Hook>
std::shared_ptr<const std::vector<Hook>> merged(const std::vector<Hook>& global, const std::vector<Hook>* own) {
  // An empty owner with &global gives a non-null pointer with a use count of 0 and copies no
  // hooks. Its holder sees later changes to the process-wide list.
  if (own == nullptr || own->empty()) return std::shared_ptr<const std::vector<Hook>>(std::shared_ptr<void>(), &global);
  auto list = std::make_shared<std::vector<Hook>>(global);
  // Global hooks {A} and channel hooks {B, C} give {A, B, C}. This list is a snapshot and does not
  // follow later changes to either source.
  list->insert(list->end(), own->begin(), own->end());
  return list;
}

// Steps 1 and 2: every hook runs; the first action it gives wins.
template <typename Hook, typename Data>
ActionPtr firstAction(const Params& params, Data* data, const std::vector<Hook>& hooks) {
  ActionPtr chosen;
  for (const Hook& hook : hooks) {
    ActionPtr action = hook(&params, data);
    // There is no early exit, because later hooks still have to see the call. Hooks giving null, A
    // and B leave A, and B's error and delay are dropped; an empty list leaves null.
    if (chosen == nullptr) chosen = std::move(action);
  }
  return chosen;
}

// Steps 4 and 5 of start and send: the delay waited, none when the context
// ended first.
ActionPtr afterDelay(const Params& params, ActionPtr action) {
  // A zero delay returns before the context is looked at, so such an action is given even when the
  // context has already ended.
  if (action == nullptr || action->GetProposeDelay() == core::Duration::zero()) return action;
  // An error here means the context ended first. Only the returned pointer becomes null; the
  // attachment keeps the action.
  if (executeDelay(params.GetContext(), action->GetProposeDelay())) return nullptr;
  return action;
}

}  // namespace

// The result does not point into ic: it is either the process-wide list or a copy that includes
// the channel's hooks.
std::shared_ptr<const std::vector<StartHook>> GetClientStart(const Interceptor* ic) {
  return merged(globalHooks().ClientStart, ic != nullptr ? &ic->ClientStart : nullptr);
}

std::shared_ptr<const std::vector<SendHook>> GetClientSend(const Interceptor* ic) {
  return merged(globalHooks().ClientSend, ic != nullptr ? &ic->ClientSend : nullptr);
}

std::shared_ptr<const std::vector<ReceiveHook>> GetClientReceive(const Interceptor* ic) {
  return merged(globalHooks().ClientReceive, ic != nullptr ? &ic->ClientReceive : nullptr);
}

bool CheckClientReceive(const Interceptor* ic) {
  return !globalHooks().ClientReceive.empty() || (ic != nullptr && !ic->ClientReceive.empty());
}

core::Error executeDelay(const core::Context& ctx, core::Duration d) {
  // Zero is not handled here, because the callers in this file return before asking for a zero
  // wait.
  if (d < core::Duration::zero()) return core::Error();  // the timer expires at once
  return ctx.Wait(d);
}

ActionPtr HandClientStart(const Params& params, StartCallData* data, const std::vector<StartHook>& hooks) {
  // Runs from the inside out: hooks, then the record, then the delay. The attachment must not be
  // null, since the record writes through it.
  return afterDelay(params, recordStartAction(data->GetSharedAttachment(), firstAction(params, data, hooks)));
}

ActionPtr HandClientSend(const Params& params, SendCallData* data, const std::vector<SendHook>& hooks) {
  return afterDelay(params, recordSendAction(data->GetSharedAttachment(), firstAction(params, data, hooks)));
}

ActionPtr HandClientReceive(const Params& params, ReceiveCallData* data, const std::vector<ReceiveHook>& hooks) {
  ActionPtr action = recordReceiveAction(data->GetSharedAttachment(), firstAction(params, data, hooks));
  // The same shortcut as in afterDelay, written out because the context's error is needed below to
  // choose the status code.
  if (action == nullptr || action->GetProposeDelay() == core::Duration::zero()) return action;
  const core::Error ended = executeDelay(params.GetContext(), action->GetProposeDelay());
  if (!ended) return action;
  status::Status st;
  if (core::Is(ended, core::Canceled())) {
    st = rpcstatus::New(rpcstatus::Canceled, ended.Message());
  } else if (core::Is(ended, core::DeadlineExceeded())) {
    st = rpcstatus::New(rpcstatus::DeadlineExceeded, ended.Message());
  } else {
    st = rpcstatus::New(rpcstatus::ClientError, core::Sprintf("unexpected Context.Err(): %v", ended));
  }
  // The new action replaces only the returned one, so the hook's own error is not passed on but
  // stays readable in the attachment. Its zero delay asks for no further wait.
  return std::make_shared<const Action>(st.Err(), core::Duration::zero());
}

}  // namespace intercept
