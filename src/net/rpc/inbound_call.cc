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

// Answers questions about a call that may already be gone, and fills the CallInfo records. The
// view's accessors that return a value preset the answer for an ended call, then overwrite it
// inside `ref->with`, which runs its lambda only while the call lives and makes the call's
// teardown wait for it. Info and callInfo share fillCommon but differ in locking: Info locks for
// itself, callInfo relies on its caller. Inbound goes from a context to the view stored in it and
// lets the hook replace what it found.
bool tracingEnabled(const ::trace::Span& span) {
  return (span.Mask & (::trace::MaskRPCTracingOn | ::trace::MaskSpeculativeCollectingOn)) != 0;
}

// The facts both forms fill alike.
void fillCommon(Call& c, rpctypes::CallInfo& info) {
  info.Start = c.Start;
  info.RequestLen = c.RequestLen;
  info.RespLen = c.RespLen;
  // effectiveQOS, remotePeer and span must be set by now, as they are dereferenced without a test;
  // authInfo may be null and then gives an empty protocol.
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
  // Tested first, so a streaming call reports Legacy even when it also has a stream object and a
  // descriptor with a result type.
  if (c.streaming) return legacyutil::Legacy;
  if (c.bidiStream != nullptr && c.sd != nullptr && c.sd->LegacyResultType != nullptr) {
    return legacyutil::GetStreamType(c.sd->LegacyStreamType, c.sd->LegacyResultType, c.sd->LegacyMixedResultType);
  }
  return legacyutil::Modern;
}

}  // namespace

// Sharing ownership of the callRef keeps it alive after the call is destroyed, so that `with` can
// still answer false; `c->self` must be set before a view is made.
inboundCall::inboundCall(Call* c) : c(c), ref(c->self) {}

bool inboundCall::Encrypted() const {
  bool out = false;
  ref->with([&](Call& call) { out = call.encrypted; });
  return out;
}

std::shared_ptr<const proto2::bridge::MessageSet> inboundCall::EncryptedReqExt() const {
  std::shared_ptr<const proto2::bridge::MessageSet> out;
  ref->with([&](Call& call) { out = call.EncryptedReqExt; });
  return out;
}

std::pair<uint64_t, bool> inboundCall::ID() const {
  std::pair<uint64_t, bool> out{0, false};
  ref->with([&](Call& call) { out = {call.id, true}; });
  return out;
}

rpctypes::CallInfo inboundCall::Info() const {
  rpctypes::CallInfo info;
  ref->with([&](Call& call) {
    const std::unique_lock lock = call.lockUnlessRunningHooks();
    // A recorded duration wins over the clock. With Start at 100s and the clock at 102s the answer
    // is 2s; once `elapsed` holds 7s it stays 7s. A call with neither reports zero.
    if (call.elapsed != core::Duration(0)) {
      info.Elapsed = call.elapsed;
    } else if (call.Start != core::Time{}) {
      info.Elapsed = std::chrono::duration_cast<core::Duration>(core::Now() - call.Start);
    }
    info.LegacyStreamType = legacyStreamTypeOf(call);
    fillCommon(call, info);
    info.ParentRequestID = call.span->ParentID;
    info.Streaming = call.streaming;
  });
  return info;
}

void inboundCall::LazyLog(std::shared_ptr<requestz::Payload> text, bool sensitive) const {
  // The payload is moved only if the lambda runs; for an ended call it is dropped with the
  // parameter.
  ref->with([&](Call& call) { call.LazyLog(std::move(text), sensitive); });
}

std::pair<netaddr::Addr, bool> inboundCall::LocalAddr() const {
  std::pair<netaddr::Addr, bool> out{};
  ref->with([&](Call& call) { out = {call.LocalAddr(), true}; });
  return out;
}

std::string inboundCall::Method() const {
  std::string out;
  ref->with([&](Call& call) { out = call.Method(); });
  return out;
}

void inboundCall::ModifyRespExt(const std::function<void(proto2::bridge::MessageSet&)>& modify) const {
  ref->with([&](Call& call) {
    const std::unique_lock lock = call.lockUnlessRunningHooks();
    if (call.RespExt == nullptr) call.RespExt = std::make_unique<proto2::bridge::MessageSet>();
    modify(*call.RespExt);
  });
}

std::string inboundCall::PackageName() const {
  std::string out;
  ref->with([&](Call& call) {
    if (call.req != nullptr) out = call.req->package_name();
  });
  return out;
}

std::pair<netaddr::Addr, bool> inboundCall::RemoteAddr() const {
  std::pair<netaddr::Addr, bool> out{};
  ref->with([&](Call& call) { out = {call.remoteAddr, true}; });
  return out;
}

rpctypes::Peer inboundCall::RemotePeer() const {
  rpctypes::Peer out;
  ref->with([&](Call& call) { out = call.RemotePeer(); });
  return out;
}

std::shared_ptr<const proto2::bridge::MessageSet> inboundCall::ReqExt() const {
  std::shared_ptr<const proto2::bridge::MessageSet> out;
  // A copy: the call owns its set alone (its request header points into it).
  ref->with([&](Call& call) {
    if (call.ReqExt != nullptr) out = std::make_shared<const proto2::bridge::MessageSet>(*call.ReqExt);
  });
  return out;
}

uint64_t inboundCall::SchedulingHash() const {
  uint64_t out = 0;
  ref->with([&](Call& call) { out = call.SchedulingHash(); });
  return out;
}

bool inboundCall::Signed() const {
  bool out = false;
  ref->with([&](Call& call) { out = call.Signed(); });
  return out;
}

void inboundCall::tracef(std::string text) const {
  ref->with([&](Call& call) { call.Tracef("%s", text); });
}

std::string inboundCall::String() const {
  // Method and ID enter the callRef separately, so a call that ends between them prints its method
  // with ID zero. A call already gone prints an empty method and sixteen zeros.
  return core::Sprintf("rpc.InboundCall(%v, #%016x, inbound)", Method(), ID().first);
}

const contextkey::Key<std::shared_ptr<InboundCall>>& inboundCallKey() {
  // Never deleted, so the key stays usable while static objects are destroyed at exit.
  static auto* key = new contextkey::Key<std::shared_ptr<InboundCall>>("rpc.InboundCall");
  return *key;
}

std::pair<std::shared_ptr<InboundCall>, bool> Inbound(const core::Context& ctx) {
  const std::any* value = ctx.Value(inboundCallKey());
  // The pointer form of any_cast gives null for a value of another type instead of throwing; that
  // case and a stored null pointer both count as not found.
  const auto* view = value != nullptr ? std::any_cast<std::shared_ptr<InboundCall>>(value) : nullptr;
  if (view == nullptr || *view == nullptr) return {nullptr, false};
  const contexthook::InboundHookFunc& hook = contexthook::InboundHook();
  if (!hook) return {*view, true};
  auto [hooked, ok] = hook(ctx, *value);
  const auto* replaced = std::any_cast<std::shared_ptr<InboundCall>>(&hooked);
  // Checked whatever `ok` says: a hook that wants to report "not found" must still return a view.
  if (replaced == nullptr || *replaced == nullptr) {
    logging::Fatal("rpc: contexthook.InboundHook returned no InboundCall");
  }
  return {*replaced, ok};
}

rpctypes::CallInfo callInfo(Call& call) {
  rpctypes::CallInfo info;
  fillCommon(call, info);
  // Copied as stored, without the clock reading that Info falls back on, so it is zero until the
  // call has recorded a duration.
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
