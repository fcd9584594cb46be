// The inbound view of a call, finding it in a context, and the call facts of
// hooks.
#include "net/rpc/inbound_call.h"

#include <mutex>

#include "base/log/log.h"
#include "net/proto2/bridge/message_set.h"
#include "net/rpc/auth_info.h"
#include "net/rpc/call.h"
#include "net/rpc/conn.h"
#include "net/rpc/legacyutil/stream_type.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpctypes/peer.h"
#include "perftools/tracing/trace/trace.h"

namespace rpc {
namespace {

bool tracingEnabled(const ::trace::Span& span) {
  return (span.Mask & (::trace::MaskRPCTracingOn | ::trace::MaskSpeculativeCollectingOn)) != 0;
}

// The facts both forms fill alike.
void fillCommon(Call& c, rpctypes::CallInfo& info) {
  info.Start = c.Start;
  info.RequestLen = c.RequestLen;
  info.RespLen = c.RespLen;
  info.QOS = *c.effectiveQOS;
  info.WireInBytes = c.wireInBytes;
  info.WireOutBytes = c.wireOutBytes;
  info.RemoteAddr = c.remoteAddr;
  info.RemotePeer = *c.remotePeer;
  info.RequestID = c.id;
  info.TraceID = c.span->TraceID;
  info.TracingEnabled = tracingEnabled(*c.span);
  info.Protocol = c.authInfo != nullptr ? c.authInfo->Protocol() : "";
  info.SecurityLevel = static_cast<security_narv_l2::SecurityLevel>(c.SecurityLevel());
  info.Criticality = c.getRPCHeaderCriticality();
}

legacyutil::StreamType legacyStreamTypeOf(const Call& c) {
  if (c.streaming) return legacyutil::Legacy;
  if (c.bidiStream != nullptr && c.sd != nullptr && c.sd->LegacyResultType != nullptr) {
    return legacyutil::GetStreamType(c.sd->LegacyStreamType, c.sd->LegacyResultType, c.sd->LegacyMixedResultType);
  }
  return legacyutil::Modern;
}

}  // namespace

bool inboundCall::Encrypted() const { return c->encrypted; }

const proto2::bridge::MessageSet* inboundCall::EncryptedReqExt() const { return c->EncryptedReqExt.get(); }

std::pair<uint64_t, bool> inboundCall::ID() const { return {c->id, true}; }

rpctypes::CallInfo inboundCall::Info() const {
  std::lock_guard lock(c->mu);
  rpctypes::CallInfo info;
  if (c->elapsed != core::Duration(0)) {
    info.Elapsed = c->elapsed;
  } else if (c->Start != core::Time{}) {
    info.Elapsed = std::chrono::duration_cast<core::Duration>(core::Now() - c->Start);
  }
  info.LegacyStreamType = legacyStreamTypeOf(*c);
  fillCommon(*c, info);
  info.ParentRequestID = c->span->ParentID;
  info.Streaming = c->streaming;
  return info;
}

void inboundCall::LazyLog(std::shared_ptr<requestz::Payload> text, bool sensitive) const {
  c->LazyLog(std::move(text), sensitive);
}

std::pair<netaddr::Addr, bool> inboundCall::LocalAddr() const { return {c->LocalAddr(), true}; }

std::string inboundCall::Method() const { return c->Method(); }

void inboundCall::ModifyRespExt(const std::function<void(proto2::bridge::MessageSet&)>& modify) const {
  std::lock_guard lock(c->mu);
  if (c->RespExt == nullptr) c->RespExt = std::make_unique<proto2::bridge::MessageSet>();
  modify(*c->RespExt);
}

std::string inboundCall::PackageName() const {
  if (c->req == nullptr) return "";
  return c->req->package_name();
}

std::pair<netaddr::Addr, bool> inboundCall::RemoteAddr() const { return {c->remoteAddr, true}; }

rpctypes::Peer inboundCall::RemotePeer() const { return c->RemotePeer(); }

const proto2::bridge::MessageSet* inboundCall::ReqExt() const { return c->ReqExt.get(); }

uint64_t inboundCall::SchedulingHash() const { return c->SchedulingHash(); }

bool inboundCall::Signed() const { return c->Signed(); }

void inboundCall::tracef(std::string text) const { c->Tracef("%s", text); }

std::string inboundCall::String() const {
  return core::Sprintf("rpc.InboundCall(%v, #%016x, inbound)", Method(), c->id);
}

const contextkey::Key<std::shared_ptr<InboundCall>>& inboundCallKey() {
  static auto* key = new contextkey::Key<std::shared_ptr<InboundCall>>("rpc.InboundCall");
  return *key;
}

std::pair<std::shared_ptr<InboundCall>, bool> Inbound(const core::Context& ctx) {
  const std::any* value = ctx.Value(inboundCallKey());
  const auto* view = value != nullptr ? std::any_cast<std::shared_ptr<InboundCall>>(value) : nullptr;
  if (view == nullptr || *view == nullptr) return {nullptr, false};
  const contexthook::InboundHookFunc& hook = contexthook::InboundHook();
  if (!hook) return {*view, true};
  auto [hooked, ok] = hook(ctx, *value);
  const auto* replaced = std::any_cast<std::shared_ptr<InboundCall>>(&hooked);
  if (replaced == nullptr || *replaced == nullptr) {
    logging::Fatal("rpc: contexthook.InboundHook returned no InboundCall");
  }
  return {*replaced, ok};
}

rpctypes::CallInfo callInfo(Call& call) {
  rpctypes::CallInfo info;
  fillCommon(call, info);
  info.Elapsed = call.elapsed;
  info.ServerStart = call.serverStart;
  info.ServerElapsed = call.serverElapsed;
  info.ElapsedOnSend = loadElapsed(call.elapsedOnSend);
  info.ElapsedOnRecv = loadElapsed(call.elapsedOnRecv);
  info.ElapsedOnCloseSend = loadElapsed(call.elapsedOnCloseSend);
  info.IsRequestAttempt = call.isRequestAttempt;
  return info;
}

}  // namespace rpc

namespace contexthook {

InboundHookFunc& InboundHook() {
  static auto* hook = new InboundHookFunc();
  return *hook;
}

}  // namespace contexthook
