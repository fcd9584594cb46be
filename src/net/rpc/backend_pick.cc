// Attaching a client call to a backend connection: the balancer's pick, the
// connection for the picked address and, when asked for, the proxy header in
// the request's extensions; and the reverse: giving the pick back, and after
// a failed attempt deciding whether the failure condemns the connection.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/build/build_info.h"
#include "base/log/log.h"
#include "core/format.h"
#include "net/base/netmon/netmon.h"
#include "net/rpc/call.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/conn.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/holds.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/proxy_header.pb.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcdefaults/rpcdefaults.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/status/classify.h"
#include "util/status/status.h"

namespace rpc {

namespace {

// The proxy header of a call on `nc` of channel `cc`, all but the call's
// traffic class. The wire connection's address is read under the backend
// connection's own lock, taken with no other held; a connection that lost its
// wire connection gives an empty destination (the send then fails on it).
ProxyHeader proxyHeaderFor(const ClientConn& cc, netAddrConn& nc) {
  ProxyHeader header;
  {
    std::shared_lock held(nc.mu);
    if (nc.conn != nullptr) header.set_proxy_dest(nc.conn->raddr.String());
  }
  header.set_original_target(cc.addr);
  core::Result<std::string> user = netmon::UserNameOp()();
  if (user.ok()) {
    header.set_username(*user);
  } else {
    logging::Errorf("Failed to get current user: %v", user.error());
    header.set_username("__UNKNOWN_USER__");
  }
  header.set_build_target(build::Values().build_target);
  header.set_cl(build::CL());
  return header;
}

}  // namespace

core::Error ClientConn::pickBackend(Call* call) {
  std::shared_ptr<rpc::netAddrConn> nc;
  for (int unexplained = 0;;) {
    const uint64_t retiredBefore = retirements.load();
    auto [address, st] = get(call);
    if (st) return st;
    holdPoint()("channel's pick made");
    auto [found, ok] = listedNetAddrConn(address);
    if (!ok) {
      put(address, call);
      return statusClosing();
    }
    if (found != nullptr) {
      nc = std::move(found);
      break;
    }
    put(address, call);
    // The address left the list while the balancer's Get ran (its Down
    // comes before the retirement is counted, under the channel's lock, so
    // the next pick does not see it): pick again, however many retirements
    // a change of the whole list brings. A balancer that answers unlisted
    // addresses with none retired meanwhile ends the call instead of making
    // it pick for ever.
    if (retirements.load() != retiredBefore) continue;
    if (++unexplained == kMaxUnexplainedPicks) {
      return rpcstatus::New(rpcstatus::ClientError,
                            core::Sprintf("balancer picked addresses the channel does not list (last: %s)", address))
          .Err();
    }
  }
  std::optional<ProxyHeader> header;
  if (rpcdefaults::ProxyHeaderAsRequestExtension().load() != 0 && nc->protocol.starts_with("tcp")) {
    header = proxyHeaderFor(*this, *nc);
  }
  std::lock_guard lock(call->mu);
  if (call->nc != nullptr) logging::Fatal("cc.pickBackend: call.nc unexpectedly non-nil");
  call->nc = std::move(nc);
  if (header.has_value()) {
    header->set_traffic_class(static_cast<int32_t>(call->effectiveQOS->TrafficClass()));
    if (call->req == nullptr) call->req = std::make_unique<RPC_Request>();
    *call->req->mutable_request_extensions()->MutableExtension(ProxyHeader::message_set_extension) =
        std::move(*header);
  }
  return {};
}

void ClientConn::stopRPC(Call* call) {
  std::shared_ptr<rpc::netAddrConn> nc;
  {
    // As every other use of the call's connection: a stream's writer may
    // still read it.
    std::lock_guard lock(call->mu);
    nc = std::exchange(call->nc, nullptr);
  }
  if (nc == nullptr) return;
  nc->removeCall(call);
  put(nc->addr, call);
}

void ClientConn::handleCallError(Call* call, const core::Error& st) {
  std::shared_ptr<rpc::netAddrConn> nc;
  core::Error callStatus;
  rpcstatus::Code decision = rpcstatus::ClientError;
  {
    std::lock_guard lock(call->mu);
    std::optional<::status::Status> carried = ::status::FromError(st).first;
    if (carried.has_value() && carried->space() == &rpcstatus::RPCSpace()) {
      (void)call->setStatusLocked(carried->code(), carried->msg());
      decision = carried->code();
    } else {
      // A status of another space is kept as it is; an error carrying none
      // becomes a client error with its text.
      call->status = std::make_shared<const ::status::Status>(
          carried.has_value() ? std::move(*carried) : rpcstatus::New(rpcstatus::ClientError, st.Message()));
      if (const logging::Verbose v = logging::V(2)) v.Infof("%v: handleCallError setStatus(%s)", *call, *call->status);
    }
    nc = std::exchange(call->nc, nullptr);
    callStatus = call->status->Err();
  }
  // The call's lock is released: the channel's is taken from here on.
  if (nc == nullptr) return;
  nc->removeCall(call);
  put(nc->addr, call);
  if (decision != rpcstatus::UnknownError && decision != rpcstatus::Unreachable) return;
  if (!lock()) return;  // closing
  auto it = infos->find(nc->addr);
  if (it != infos->end() && it->second->nc == nc) {
    // On a task of its own: the caller never waits for the connection's lock.
    startTaskLocked([nc, callStatus] { nc->close(callStatus); });
  }
  unlock();
}

}  // namespace rpc
