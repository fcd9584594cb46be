// Client interceptor hooks: code outside the RPC core watches and steers client
// calls when a call starts, when its request is sent and when its response
// is received. Each point runs a list of hooks (the process-wide ones first,
// then the channel's); the first action returned wins, is recorded in the
// call's shared attachment, and its proposed delay is waited, bounded by the
// call's context. Nothing in this program places a call, so the lists stay
// empty; the RPC core's client channel will drive them.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "net/base/netqos/netqos.h"
#include "net/proto2/bridge/message_set.h"
#include "net/rpc/intercept/securitystats.h"
#include "net/rpc/rpctypes/call_info.h"
#include "net/rpc/rpctypes/peer.h"
#include "stats/numora/handle.h"
#include "util/status/status.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace intercept {

// What a hook asks for: an error the call is to fail with (nil for none) and
// a proposed delay (0 for none).
class Action {
 public:
  Action(core::Error error, core::Duration pDelay) : error_(std::move(error)), pDelay_(pDelay) {}
  const core::Error& GetError() const { return error_; }
  core::Duration GetProposeDelay() const { return pDelay_; }

 private:
  core::Error error_;
  core::Duration pDelay_;
};
// None is null.
using ActionPtr = std::shared_ptr<const Action>;

// The parameters of one call, shared by its three points.
class Params {
 public:
  Params(uint64_t callID, std::string packageName, std::string service, std::string method, bool bidiStreaming,
         core::Context context, std::string dialAddr);
  uint64_t GetCallID() const { return callID_; }
  const std::string& GetPackageName() const { return packageName_; }
  const std::string& GetService() const { return service_; }
  const std::string& GetMethod() const { return method_; }
  bool GetBidiStreaming() const { return bidiStreaming_; }
  // The call's context; it also bounds a proposed delay.
  const core::Context& GetContext() const { return context_; }
  const std::string& GetDialAddr() const { return dialAddr_; }

 private:
  uint64_t callID_;
  std::string packageName_;
  std::string service_;
  std::string method_;
  bool bidiStreaming_;
  core::Context context_;
  std::string dialAddr_;
};

// A key of the attachment's attributes. Keys compare by identity: two keys of
// the same text are different keys, so a hook family shares the key object.
class AttrKey {
 public:
  explicit AttrKey(std::string key) : key_(std::move(key)) {}
  AttrKey(const AttrKey&) = delete;
  AttrKey& operator=(const AttrKey&) = delete;
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// One per call, shared by every hook of the call: the action chosen at each
// point and attributes the hooks keep across points. A call's points run one
// after another, so it has no lock.
class SharedAttachment {
 public:
  const ActionPtr& GetClientStartAction() const { return clientStartAction_; }
  const ActionPtr& GetClientSendAction() const { return clientSendAction_; }
  const ActionPtr& GetClientReceiveAction() const { return clientReceiveAction_; }
  // The value under `key`, or null.
  const std::any* GetAttr(const AttrKey* key) const;
  // Stores `value` under `key`; a null key is ignored.
  void SetAttr(const AttrKey* key, std::any value);

 private:
  friend ActionPtr recordStartAction(SharedAttachment*, ActionPtr);
  friend ActionPtr recordSendAction(SharedAttachment*, ActionPtr);
  friend ActionPtr recordReceiveAction(SharedAttachment*, ActionPtr);

  ActionPtr clientStartAction_;
  ActionPtr clientSendAction_;
  ActionPtr clientReceiveAction_;
  std::unique_ptr<std::map<const AttrKey*, std::any>> customAttr_;  // made on first use
};

// The slot of a call where its request message set is held (empty until the
// first extension).
using MessageSetSlot = std::unique_ptr<proto2::bridge::MessageSet>;

// "intercept: setting already-present extension %s on request" (ALREADY_EXISTS)
// for the message-set extension numbered `number`.
core::Error alreadyPresentExtension(int number);

// The data of a call's start.
class StartCallData {
 public:
  // `reqExt` is the call's slot; it must outlive the data.
  StartCallData(const google::protobuf::Message* request, MessageSetSlot* reqExt,
                SharedAttachment* sharedAttachment);
  const google::protobuf::Message* GetRequest() const { return request_; }
  // The slot's current message set, or null.
  const proto2::bridge::MessageSet* GetReqExt() const { return reqExt_->get(); }
  SharedAttachment* GetSharedAttachment() const { return sharedAttachment_; }

  // Sets the extension `id` of the request's message set, creating the set in
  // an empty slot; an extension already present gives the ALREADY_EXISTS
  // error and keeps the first value.
  template <typename Id, typename M>
  core::Error SetReqExt(const Id& id, const M& value) {
    if (protolegacyextension::HasExtension(reqExt_->get(), id)) return alreadyPresentExtension(id.number());
    *protolegacyextension::MutableExtension(*reqExt_, id) = value;
    return core::Error();
  }

  // Set by the RPC core when the call has security statistics: copies them
  // into the record it is given. Empty otherwise.
  std::function<void(securitystats::Stats*)> FillSecurityStats;

 private:
  const google::protobuf::Message* request_;
  MessageSetSlot* reqExt_;
  SharedAttachment* sharedAttachment_;
};

// The tags of a call's stats handle as key/value pairs; none without a handle.
std::optional<std::vector<numora::Tag>> numoraTags(const numora::Handle& handle);

// The data of a call's send.
class SendCallData {
 public:
  SendCallData(const google::protobuf::Message* request, const proto2::bridge::MessageSet* reqExt, uint64_t traceID,
               netqos::Class qos, numora::Handle numora, SharedAttachment* sharedAttachment);
  const google::protobuf::Message* GetRequest() const { return request_; }
  const proto2::bridge::MessageSet* GetReqExt() const { return reqExt_; }
  uint64_t GetTraceID() const { return traceID_; }
  netqos::Class GetQOS() const { return qos_; }
  // The remote peer, or null.
  const rpctypes::Peer* GetRemotePeer() const { return remotePeer_ ? &*remotePeer_ : nullptr; }
  std::optional<std::vector<numora::Tag>> GetNumoraTag() const { return numoraTags(numora_); }
  SharedAttachment* GetSharedAttachment() const { return sharedAttachment_; }
  // Stores the peer once; a second call gives "RemotePeer is already set,
  // should only be set once" and keeps the first.
  core::Error SetRemotePeer(rpctypes::Peer peer);

 private:
  const google::protobuf::Message* request_;
  const proto2::bridge::MessageSet* reqExt_;
  uint64_t traceID_;
  netqos::Class qos_;
  std::optional<rpctypes::Peer> remotePeer_;
  numora::Handle numora_;
  SharedAttachment* sharedAttachment_;
};

// The data of a call's receive.
class ReceiveCallData {
 public:
  ReceiveCallData(const google::protobuf::Message* request, const proto2::bridge::MessageSet* reqExt,
                  const proto2::bridge::MessageSet* encryptedReqExt,
                  std::shared_ptr<const google::protobuf::Message> resp, const proto2::bridge::MessageSet* respExt,
                  const rpctypes::CallInfo* callInfo, numora::Handle numora, const status::Status* status,
                  SharedAttachment* sharedAttachment);
  const google::protobuf::Message* GetRequest() const { return request_; }
  const proto2::bridge::MessageSet* GetReqExt() const { return reqExt_; }
  const proto2::bridge::MessageSet* EncryptedReqExt() const { return encryptedReqExt_; }
  const std::shared_ptr<const google::protobuf::Message>& GetResp() const { return resp_; }
  const proto2::bridge::MessageSet* GetRespExt() const { return respExt_; }
  const rpctypes::CallInfo* GetCallInfo() const { return callInfo_; }
  std::optional<std::vector<numora::Tag>> GetNumoraTag() const { return numoraTags(numora_); }
  const status::Status* GetStatus() const { return status_; }
  SharedAttachment* GetSharedAttachment() const { return sharedAttachment_; }
  // Replaces the response the call returns to its caller.
  void SetRespMessage(std::shared_ptr<const google::protobuf::Message> resp) { resp_ = std::move(resp); }

 private:
  const google::protobuf::Message* request_;
  const proto2::bridge::MessageSet* reqExt_;
  const proto2::bridge::MessageSet* encryptedReqExt_;
  std::shared_ptr<const google::protobuf::Message> resp_;
  const proto2::bridge::MessageSet* respExt_;
  const rpctypes::CallInfo* callInfo_;
  numora::Handle numora_;
  const status::Status* status_;
  SharedAttachment* sharedAttachment_;
};

StartCallData NewStartCallData(const google::protobuf::Message* request, MessageSetSlot* reqExt,
                               SharedAttachment* sharedAttachment);
SendCallData NewSendCallData(const google::protobuf::Message* request, const proto2::bridge::MessageSet* reqExt,
                             uint64_t traceID, netqos::Class qos, numora::Handle numora,
                             SharedAttachment* sharedAttachment);
ReceiveCallData NewReceiveCallData(const google::protobuf::Message* request, const proto2::bridge::MessageSet* reqExt,
                                   const proto2::bridge::MessageSet* encryptedReqExt,
                                   std::shared_ptr<const google::protobuf::Message> resp,
                                   const proto2::bridge::MessageSet* respExt, const rpctypes::CallInfo* callInfo,
                                   numora::Handle numora, const status::Status* status,
                                   SharedAttachment* sharedAttachment);

// A hook returns an action or none (null).
using StartHook = std::function<ActionPtr(const Params*, StartCallData*)>;
using SendHook = std::function<ActionPtr(const Params*, SendCallData*)>;
using ReceiveHook = std::function<ActionPtr(const Params*, ReceiveCallData*)>;

// The hook lists of one channel.
struct Interceptor {
  std::vector<StartHook> ClientStart;
  std::vector<SendHook> ClientSend;
  std::vector<ReceiveHook> ClientReceive;
};

// The process-wide hooks, run before any channel's. Read without a lock: they
// must be complete before the first call (nothing in this program adds any).
Interceptor& globalHooks();

// The hooks of a point for a channel's interceptor (null for none): the
// process-wide list itself when the channel has none for the point, else a
// new list of the process-wide hooks followed by the channel's.
std::shared_ptr<const std::vector<StartHook>> GetClientStart(const Interceptor* ic);
std::shared_ptr<const std::vector<SendHook>> GetClientSend(const Interceptor* ic);
std::shared_ptr<const std::vector<ReceiveHook>> GetClientReceive(const Interceptor* ic);
// True when the process-wide or the channel's receive hooks are not empty.
bool CheckClientReceive(const Interceptor* ic);

// Runs every hook in order; the first action is recorded in the attachment
// and, unless its delay is exactly 0, the delay is waited, bounded by the
// parameters' context. At start and send a context that ended first gives
// none; at receive it gives a new action whose error is an RPC-space status:
// 6 when cancelled, 4 when the deadline passed (with the context error's
// text), else 2 "unexpected Context.Err(): %v".
ActionPtr HandClientStart(const Params& params, StartCallData* data, const std::vector<StartHook>& hooks);
ActionPtr HandClientSend(const Params& params, SendCallData* data, const std::vector<SendHook>& hooks);
ActionPtr HandClientReceive(const Params& params, ReceiveCallData* data, const std::vector<ReceiveHook>& hooks);

// Waits `d` or until `ctx` ends, on the replaceable clock: nil when the timer
// fired, the context's error when it ended first. A negative delay fires at
// once, even on an ended context.
core::Error executeDelay(const core::Context& ctx, core::Duration d);

}  // namespace intercept
