// A backend connection's creation and its dialer task: the wait before a
// redial, the dial, the installation of the wire connection, the report
// that the address is up and the start of its reader.
#include <memory>
#include <utility>

#include "base/log/log.h"
#include "core/clock.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/conn.h"
#include "net/rpc/holds.h"
#include "net/rpc/live_objects.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/privacy_boost.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpcstats/rpcstats.h"
#include "net/rpc/rpcz.h"
#include "util/status/status.h"

namespace rpc {

core::Replaceable<std::pair<std::shared_ptr<conn>, core::Error>(netAddrConn& nc)>& dialOp() {
  static auto* op = new core::Replaceable<std::pair<std::shared_ptr<conn>, core::Error>(netAddrConn&)>(
      [](netAddrConn& nc) { return nc.dial(); });
  return *op;
}

std::shared_ptr<netAddrConn> ClientConn::newNetAddrConn(const netAddr& address, core::Duration delay,
                                                        core::Duration timeout) {
  auto nc = std::make_shared<rpc::netAddrConn>();
  nc->cc = this;
  // Listed with the connection as its counter from the start, so no
  // record's lock is taken under the channel's. The counter stays set until
  // the connection's close clears it under the record's lock, under which
  // the pages use it: the close waits for a use in progress, and the
  // connection is freed only after its close.
  nc->connStatus = statsMgr()->NewClientConnStatus(address, nc.get());
  nc->protocol = protocol;
  nc->addr = address;
  nc->delay = delay;
  nc->timeout = timeout;
  nc->security = security;
  nc->serverAuthorizationPolicy = serverAuthorizationPolicy;
  nc->secureWrapperCryptoOptions = secureWrapperCryptoOptions;
  netAddrConnProfile().Add(nc.get());
  startTaskLocked([nc] { nc->dialer(); });
  return nc;
}

void netAddrConn::dialer() {
  const logging::Verbose v = logging::V(2);
  if (delay > core::Duration::zero()) {
    if (v) v.Infof("%v: sleeping %s before redialing with timeout %s...", *this, delay, timeout);
    (void)core::WaitOp()(sleep_.first, delay);
  } else if (v) {
    v.Infof("%v: dialing without delay, with timeout %s", *this, timeout);
  }
  {
    // A connection closed, or retired (draining, its close about to start),
    // before its dial began opens no socket: its address may be one the
    // updater no longer lists.
    std::shared_lock held(mu);
    if (closing || draining) return;
  }

  auto [wire, status] = dialOp()(*this);
  if (status) {
    if (v) v.Infof("%v: dial failed: %v", *this, status);
    close(status);
    return;
  }
  if (wire == nullptr) {
    logging::Errorf("%v: BUG: dial succeeded but conn is nil", *this);
    close(rpcstatus::New(rpcstatus::Unreachable, "rpc: BUG: dial succeeded but conn is nil").Err());
    return;
  }

  if (!lock()) {
    wire->close();
    return;
  }
  dialed = true;
  conn = wire;
  // This connection's lock stays held while the channel's is taken.
  holdPoint()("dialer installs its wire connection");
  if (!cc->lock()) {
    wire->close();
    unlock();
    return;
  }
  if (cc->maxBdpEstimate > 0) wire->enableBdpEstimator(cc->maxBdpEstimate);
  cc->unlock();
  if (wire->raddr.IsTCP()) privacyBoosted = usePrivacyBoost()(wire->raddr.ip());
  unlock();

  if (connStatus != nullptr) {
    connStatus->SetSockConnected(true);
    connStatus->SetReachable(true);
  }
  cc->up(this);
  // A silent peer closes the read-write watcher, so that the reader's next
  // read fails and closes this connection. The action holds the wire
  // connection weakly: a time-out may come as the connection goes. It runs
  // on the timer task, which every deadline waits behind, so the close (it
  // waits for a use of the socket in progress) and the last release of the
  // connection it may make (which joins the connection's tasks) are a task
  // of their own.
  wire->healthChecker.Start(wire.get(), [weak = std::weak_ptr<rpc::conn>(wire)] {
    startTask()([weak] {
      if (const std::shared_ptr<rpc::conn> checked = weak.lock(); checked != nullptr && checked->rw != nullptr) {
        (void)checked->rw->Close();
      }
    });
  });
  cc->startTaskUnlocked([self = shared_from_this(), wire] { self->reader(wire); });
  if (v) v.Infof("%v: connection initialized", *this);
}

}  // namespace rpc
