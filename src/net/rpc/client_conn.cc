#include "net/rpc/client_conn.h"

#include <typeinfo>

#include "base/log/log.h"
#include "monitoring/logz/logz.h"
#include "net/rpc/call.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/goaway.pb.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/testpoints/testpoints.h"
#include "production/dependency/rpc/outboundacl/proxied/proxied.h"
#include "util/status/status.h"

namespace rpc {

std::string ClientConn::String() const { return "rpc.ClientConn(" + addr + ")"; }

std::string String(const ClientConn* cc) { return cc == nullptr ? "<nil rpc.ClientConn>" : cc->String(); }

void ClientConn::ExemptFromOutboundACL(std::any key) { outboundACLKey = std::move(key); }

bool ClientConn::IsExempt() {
  const std::type_info& t = outboundACLKey.type();
  return t == typeid(const proxied::clientKey*) || t == typeid(proxied::clientKey*);
}

bool ClientConn::lock() {
  std::unique_lock held(mu);
  if (closing.load()) return false;
  held_ = std::move(held);
  return true;
}

void ClientConn::unlock() {
  held_.unlock();
  held_ = {};
  cv.notify_all();
}

void ClientConn::setHealth() {
  core::Error err;
  if (nup == 0) {
    err = statusNoConnections();
  } else if (balancerUp == 0 && !ignoreLameduck) {
    err = statusLameduck();
  }
  h->SetHealth(err);
}

void ClientConn::balance(const netAddr& address, netAddrInfo& info) {
  const bool shouldBeUp = info.addrUp && (!info.lameduck || ignoreLameduck);
  auto* ducker = dynamic_cast<Lameducker*>(balancer.get());
  if (shouldBeUp && !info.balancerUp) {
    info.balancerUp = true;
    if (ducker != nullptr && !info.lameduck && info.enteredLameduck && !ignoreLameduck) {
      info.enteredLameduck = false;
      ducker->ExitLameduck(address);
    } else {
      balancer->Up(address);
    }
    ++balancerUp;
  } else if (!shouldBeUp && info.balancerUp) {
    info.balancerUp = false;
    if (ducker != nullptr && info.lameduck && !info.enteredLameduck && !ignoreLameduck) {
      info.enteredLameduck = true;
      ducker->EnterLameduck(address);
    } else {
      balancer->Down(address);
    }
    --balancerUp;
  }
}

namespace {

// The info of `nc`'s address when `nc` is its current connection.
netAddrInfo* currentInfo(ClientConn& cc, const netAddrConn* nc) {
  auto it = cc.infos->find(nc->addr);
  if (it == cc.infos->end() || it->second->nc.get() != nc) return nullptr;
  return it->second.get();
}

}  // namespace

void ClientConn::up(netAddrConn* nc) {
  if (!lock()) return;
  netAddrInfo* info = currentInfo(*this, nc);
  if (info == nullptr || info->addrUp) {
    unlock();
    return;
  }
  info->addrUp = true;
  balance(nc->addr, *info);
  ++nup;
  setHealth();
  if (trace != nullptr) trace->Printf("nc=%p %v is up (%d up, %d avail)", nc, nc->addr, nup, balancerUp);
  unlock();
}

void ClientConn::duck(netAddrConn* nc, bool lame) {
  if (!lock()) return;
  netAddrInfo* info = currentInfo(*this, nc);
  if (info == nullptr || info->lameduck == lame) {
    unlock();
    return;
  }
  info->lameduck = lame;
  balance(nc->addr, *info);
  if (trace != nullptr) {
    if (lame) {
      trace->Printf("nc=%p %s in lame-duck mode (%d up, %d avail)", nc, nc->addr, nup, balancerUp);
    } else {
      trace->Printf("nc=%p %s no longer in lame-duck mode (%d up, %d avail)", nc, nc->addr, nup, balancerUp);
    }
  }
  testpoints::LameDuck()(this, nc->addr, lame);
  setHealth();
  unlock();
}

void ClientConn::disconnect(netAddrInfo& info, bool mayRedial) {
  if (info.nc == nullptr) {
    logging::Error("rpc.netAddrInfo: BUG: no connection set");
    return;
  }
  const std::shared_ptr<netAddrConn> nc = std::move(info.nc);
  info.nc = nullptr;
  info.lameduck = false;
  info.mayRedial = mayRedial;
  if (core::Now() - info.startTime > minConnectionAge || !mayRedial) info.retries = 0;
  if (info.addrUp) {
    info.addrUp = false;
    balance(nc->addr, info);
    --nup;
    if (trace != nullptr) trace->Printf("nc=%p %v is down (%d up, %d avail)", nc.get(), nc->addr, nup, balancerUp);
    setHealth();
  }
  // The redial task of a connection that may redial comes with the
  // connection's creation.
}

core::Error ClientConn::wait(Call* call, std::unique_lock<std::mutex>& held) {
  for (;;) {
    if (closing.load()) return statusClosing();
    if (call != nullptr) {
      if (std::shared_ptr<const ::status::Status> st = call->cancelStatus.load()) return st->Err();
    }
    if (balancerUp > 0) return {};
    if (call != nullptr) {
      if (call->failFast) return statusNoConnections();
    } else {
      bool mayComeUp = addrUpdaterRunning;
      if (infos != nullptr) {
        for (const auto& [address, info] : *infos) mayComeUp = mayComeUp || info->mayRedial;
      }
      if (!mayComeUp) return statusNoConnections();
    }
    cv.wait(held);
  }
}

std::pair<netAddr, core::Error> ClientConn::get(Call* call) {
  core::Error st;
  {
    std::unique_lock held(mu);
    st = wait(call, held);
    if (!st) active.fetch_add(1);
  }
  cv.notify_all();
  if (st) return {netAddr(), st};
  const logging::Verbose v = logging::V(2);
  if (v) v.Infof("%v: balancer.Get(%s)...", *this, call != nullptr ? call->String() : std::string("<nil>"));
  auto [address, err] = balancer->Get(call);
  if (v) v.Infof("%v: balancer.Get(%s) = %s, %v", *this, call != nullptr ? call->String() : std::string("<nil>"), address,
                 err);
  if (err) {
    decActive();
    return {netAddr(), rpcstatus::Default(err, rpcstatus::UnknownError)->Err()};
  }
  return {address, {}};
}

void ClientConn::put(const netAddr& address, Call* call) {
  balancer->Put(address, call);
  decActive();
  if (const logging::Verbose v = logging::V(2)) {
    v.Infof("%v: balancer.Put(%s, %s)", *this, address, call != nullptr ? call->String() : std::string("<nil>"));
  }
}

void ClientConn::decActive() {
  const int64_t n = active.fetch_sub(1) - 1;
  if (n < 0) logging::Errorf("BUG: active is negative: %v, conn: %#v", n, *this);
  if (n == 0 && closing.load()) {
    { std::lock_guard held(mu); }
    cv.notify_all();
  }
}

void ClientConn::setConnectionFailureStatus(const netAddr& address, bool set,
                                            std::shared_ptr<ConnectionFailureStatus> status) {
  std::lock_guard held(mu);
  if (infos == nullptr) return;
  auto it = infos->find(address);
  if (it == infos->end()) return;
  it->second->isConnectionFailureStatus = set;
  it->second->connectionFailureStatus = std::move(status);
}

}  // namespace rpc
