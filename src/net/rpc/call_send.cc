// Starting a prepared client call and sending one attempt of it on a backend
// connection: registration for the response, the attempt's security level
// and peer facts, the outbound access check and the request frame.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/log/log.h"
#include "net/rpc/aclreg/outbound_acl.h"
#include "net/rpc/call.h"
#include "net/rpc/call_finish.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/conn.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/frame_writer.h"
#include "net/rpc/holds.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcdefaults/rpcdefaults.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "net/rpc/rpctypes/peer.h"
#include "net/rpc/stream.h"
#include "net/rpc/trace_info.h"
#include "net/rpc/wire_message.h"
#include "perftools/tracing/trace/trace.h"
#include "production/dependency/rpc/outboundacl/proxied/proxied.h"
#include "stats/numora/handle.h"
#include "util/status/status.h"

namespace rpc {

namespace {

core::Error newStatus(rpcstatus::Code code, std::string_view msg) { return rpcstatus::New(code, msg).Err(); }

// The status of a call whose connection was taken from it between its pick
// and the send, which the caller found under the call's lock with `recorded`
// its status then. Only a cancel takes a connection from a call another
// thread is sending (a failure recorded by the call's task would be the
// other); either way nothing went out.
core::Error takenBeforeSend(const Call& call, core::Error recorded) {
  if (std::shared_ptr<const ::status::Status> cancelled = call.cancelStatus.load()) return cancelled->Err();
  if (recorded) return recorded;
  return newStatus(rpcstatus::ServerError, "server connection lost");
}

}  // namespace

void ClientConn::startRPC(Call* call) {
  std::lock_guard lock(call->mu);
  ::trace::Start(*call->span, call->parentSpan, ::trace::ClientType,
                 "Sent." + call->service + "." + call->methodName);
  call->spanStarted = true;
  call->id = call->span->ID;
  call->req->set_id(call->id);
  fillTraceInfo(*call->req, *call);
  fillNumoraInfo(*call->req, call->numora.get());
  if (call->schedulingHash != 0) call->req->set_scheduling_hash(call->schedulingHash);
  call->runHooksLocked(hookClientRequestStart, nullptr);
  call->atomicStarted.store(1);
}

core::Error ClientConn::sendRPC(Call* call, const intercept::Params& ip) {
  // Set once the send interceptors ran for this attempt: a connection that
  // refuses the call after they ran wrote nothing, and the next pick sends
  // without running them (or waiting a delay they proposed) again.
  bool hooked = false;
  for (int unexplained = 0;;) {
    const uint64_t retiredBefore = retirements.load();
    if (core::Error err = pickBackend(call)) return err;
    holdPoint()("call's pick made before its send");
    std::shared_ptr<rpc::netAddrConn> picked;
    core::Error recorded;
    {
      std::lock_guard lock(call->mu);
      ++call->numMessageSend;
      picked = call->nc;
      if (picked == nullptr && call->status != nullptr) recorded = call->status->Err();
    }
    // A stream's first message is sent by its writer while the call's own
    // task processes a cancel, which takes the call's connection and gives
    // the pick back: the call ends with its cancel.
    if (picked == nullptr) return takenBeforeSend(*call, recorded);
    core::Error err = picked->sendRPC(call, ip, &hooked);
    if (err != netAddrConn::refusedWhileDraining()) return err;
    // The picked address was retired before the call was registered on its
    // connection: nothing went out, so the attempt is made on a listed
    // backend instead, as a pick of an unlisted address is. A refusal no
    // retirement explains (none comes from a correct channel) is counted.
    {
      std::lock_guard lock(call->mu);
      --call->numMessageSend;
    }
    stopRPC(call);
    if (retirements.load() == retiredBefore && ++unexplained == kMaxUnexplainedPicks) return err;
  }
}

const core::Error& netAddrConn::refusedWhileDraining() {
  // Never destroyed: calls may still end while static destructors run.
  static const core::Error& err = *new core::Error(newStatus(rpcstatus::Unreachable, "backend connection retired"));
  return err;
}

core::Error netAddrConn::refusal(const Call& call, const core::Error& st) {
  if (call.client != nullptr && call.client->closing.load()) return statusClosing();
  // A drain's own close leaves the retired status; any other close is the
  // connection's failure, which the call answers as its calls do.
  if (st && st != statusRetired()) return lostConnectionStatus(call, this, st);
  return refusedWhileDraining();
}

core::Error netAddrConn::addCall(Call* call) {
  if (core::Error closed = rLock()) return refusal(*call, closed);
  const bool refused = draining;
  if (!refused) active.add(call->id, call);
  // A refusal may leave the drain's close to this release (rUnlock starts it
  // when no call is left).
  rUnlock();
  if (refused) return refusal(*call, {});
  holdPoint()("call registered on its connection");
  return {};
}

core::Error netAddrConn::sendRPC(Call* call, const intercept::Params& ip, bool* hooked) {
  if (const logging::Verbose v = logging::V(2)) v.Infof("%v: sendRPC(%s)", *this, *call);
  std::shared_ptr<rpc::conn> wire;
  bool isDialed = false;
  bool boostedConn = false;
  if (core::Error err = rLock()) return refusal(*call, err);
  if (draining) {
    rUnlock();
    return refusal(*call, {});
  }
  wire = conn;
  isDialed = dialed;
  boostedConn = privacyBoosted;
  rUnlock();
  if (!isDialed) return lostConnectionStatus(*call, this, newStatus(rpcstatus::ServerError, "server connection lost"));
  if (wire == nullptr) {
    logging::Errorf("%v: BUG: dial succeeded but conn is nil", *this);
    return newStatus(rpcstatus::Unreachable, "rpc: BUG: nil conn in sendRPC");
  }
  if (hooked == nullptr || !*hooked) {
    if (std::optional<::status::Status> st = call->interceptClientSend(wire.get(), ip)) return st->Err();
    if (hooked != nullptr) *hooked = true;
  }
  // A drain that decides from here on, before the registration, finds no
  // call: the registration's check refuses the call instead.
  holdPoint()("call's connection looked at before its registration");
  if (core::Error refused = addCall(call)) return refused;
  // Registered for the response only while the attempt may be answered: its
  // frame went out, or partly out before the write timed out (the deadline
  // then ends the call, and its cancellation removes it). Every other return
  // takes the call out again: its owner may have given the attempt up
  // meanwhile (a cancellation processed while the send interceptor ran found
  // the call on no list), and a call left listed would end while listed,
  // keeping a draining connection open. Runs once the call's lock is
  // released (declared before it): the last removal from a draining
  // connection starts its close.
  struct registration {
    netAddrConn& nc;
    Call* call;
    bool kept = false;
    ~registration() {
      if (!kept) (void)nc.removeCall(call);
    }
  } registered{*this, call};
  // A close that failed this connection's calls before this one was added
  // (the send interceptor may have closed the channel) never reaches it: the
  // registration found it closing, and the call failed with the close's
  // status instead of a write on a closed wire. A close after it reaches
  // the call.
  holdPoint()("call's connection checked before its write");
  std::unique_lock lock(call->mu);
  if (std::shared_ptr<const ::status::Status> cancelled = call->cancelStatus.load()) return cancelled->Err();

  RPC_Request& req = *call->req;
  const bool signedOnly = call->signed_ && !call->encrypted;
  const bool boosted = (signedOnly && boostedConn) ||
                       (wire->AuthInfo != nullptr && wire->UpgradeSecurityLevelToPrivacy(signedOnly));
  if (boosted) {
    call->encrypted = !rpcdefaults::SendRequestedSecurityLevel();
    call->wireSecurityLevel = 2;
    call->privacyBoosted = true;
    req.set_payload_display_when_private(true);
  }
  call->remoteAddr = wire->raddr;
  *call->effectiveQOS = wire->effectiveQOS;
  if (wire->AuthInfo != nullptr) {
    call->authInfo = wire->AuthInfo;
    *call->remotePeer = wire->RemotePeer();
    if (!call->delegatedRole.empty() && call->delegationToken.empty()) {
      rpctypes::Peer role;
      role.User = call->delegatedRole;
      core::Result<std::string> token = wire->DelegationToken(role);
      if (!token.ok()) {
        return newStatus(rpcstatus::ClientError,
                         core::Sprintf("cannot delegate role %q: %v", call->delegatedRole, token.error()));
      }
      call->delegationToken = std::move(*token);
    }
  }

  bool requiresPackageNames = false;
  double serverLayer = 0;
  bool firstOnWire = false;
  {
    std::lock_guard held(wire->mu);
    requiresPackageNames = wire->serverRequiresPackageNames;
    serverLayer = wire->serverDependencyLayer;
    firstOnWire = !wire->sentVersion;
  }
  // The first request on a wire connection tells the server that this
  // client handles server options it does not know. The header is shared by
  // the call's attempts: the field stays for a resend. The connection counts the version as sent once a frame carrying
  // it is written, so a first request that never goes out does not keep
  // the version from the next.
  if (firstOnWire) req.set_protocol_version(RPC_ClientProtocolVersion::CLIENT_HANDLES_UNKNOWN_SERVER_OPTIONS);

  const std::string packageName = call->packageName();
  if (protocol != "unix") {
    const rpctypes::Peer& peer = *call->remotePeer;
    aclreg::OutboundInfo info;
    info.Service = call->service;
    info.Method = call->methodName;
    info.PellarCell = peer.PellarCell;
    info.PhysicalPellarCell = peer.PhysicalPellarCell;
    info.UnauthenticatedHost = peer.UnauthenticatedHost;
    info.Username = peer.User;
    info.RemoteAddress = call->remoteAddr.String();
    info.IsPellarJob = peer.IsPellarJob;
    info.ServerLayer = serverLayer;
    info.IsExempt = proxied::IsExempt(call->parentCtx) || (cc != nullptr && cc->IsExempt());
    info.Protocol = production::dependency::rpc::outboundacl::PROTOCOL_RILLET;
    info.DialAddr = cc != nullptr ? cc->addr : std::string();
    info.ProtoPackageName = packageName;
    info.PellarJobName = peer.Job;
    if (!aclreg::OutboundACL().IsAllowed(info)) {
      return newStatus(rpcstatus::DependencyBlockedClient,
                       core::Sprintf("%s.%s: rpc denied by outboundacl", call->service, call->methodName));
    }
  }
  if (call->bidiStream != nullptr) call->bidiStream->initPeer(*call->remotePeer, call->remoteAddr);

  messagePtr msg = call->newMessage();
  if (requiresPackageNames && !packageName.empty()) req.set_package_name(packageName);
  writeRPCReq w;
  w.msg = msg.get();
  w.hdr = &req;
  w.pay = call->args;
  w.payBytes = call->marshaledArgs;
  w.md = call->md;
  w.sd = call->sd;
  w.deadlineDone = call->deadlineDone.has_value() ? &*call->deadlineDone : nullptr;
  w.payloadFormat = call->requestFormat;
  writeRPCResp res = writeRPC(wire.get(), call->parentCtx, w);
  if (res.st) {
    msgfree(msg);
    if (res.encodeFailure) return res.st;
    // A close that came after the check above closed the wire under the
    // write, and may not reach the call (the failed attempt takes it off
    // the list): the attempt ends as the close ends the calls it reaches.
    lock.unlock();
    return lostConnectionStatus(*call, this, res.st);
  }
  if (res.timeout) {
    // A frame that never reached the writer leaves nothing for the peer to
    // answer.
    registered.kept = !res.completeTimeout;
    call->args = nullptr;
    msgfree(msg);
    return {};
  }
  call->RequestLen = res.n;
  call->wireOutBytes += res.n;
  if (firstOnWire) {
    std::lock_guard held(wire->mu);
    wire->sentVersion = true;
  }
  if (!call->requestPayloadLogged) {
    msg->hd.PureControlMessage = req.has_stream_header() && req.stream_header().pure_control_message();
    call->runHooksLocked(hookClientRequestPayload, &msg->hd);
    call->requestPayloadLogged = true;
  }
  if (call->failFast) call->args = nullptr;
  msgfree(msg);
  registered.kept = true;
  return {};
}

}  // namespace rpc
