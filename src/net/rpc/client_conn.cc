#include "net/rpc/client_conn.h"

#include <algorithm>
#include <typeinfo>

#include "base/log/log.h"
#include "core/peer_seconds.h"
#include "monitoring/logz/logz.h"
#include "net/rpc/bdp_estimator.h"
#include "net/rpc/call.h"
#include "net/rpc/conn.h"
#include "net/rpc/core_flags.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/goaway.pb.h"
#include "net/rpc/holds.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpcstats/rpcstats.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpcz.h"
#include "net/rpc/testpoints/testpoints.h"
#include "production/dependency/rpc/outboundacl/proxied/proxied.h"
#include "util/retry/backoff.h"
#include "util/status/status.h"

namespace rpc {

namespace {
// The channels whose tasks the current thread runs, those whose address
// updater it is, and those whose balancer Put it is inside.
thread_local std::vector<const ClientConn*> tasksOnThisThread;
thread_local std::vector<const ClientConn*> updatersOnThisThread;
thread_local std::vector<const ClientConn*> putsOnThisThread;
}  // namespace

// Shared by every user reference (through the aliasing constructor), it
// holds the channel; its end is the last user's.
struct ClientConn::userCount {
  explicit userCount(std::shared_ptr<ClientConn> cc) : channel(std::move(cc)) {}
  userCount(const userCount&) = delete;
  userCount& operator=(const userCount&) = delete;
  ~userCount() { closeForLastUser(std::move(channel)); }

  std::shared_ptr<ClientConn> channel;
};

std::shared_ptr<ClientConn> ClientConn::New() {
  auto channel = std::make_shared<ClientConn>(madeByNew());
  ClientConn& cc = *channel;
  std::shared_ptr<ClientConn> first(std::make_shared<userCount>(std::move(channel)), &cc);
  cc.users_ = first;
  return first;
}

void ClientConn::closeForLastUser(std::shared_ptr<ClientConn> channel) {
  if (channel->closing.load()) return;
  // Only started here: the dropping thread may be one the close would wait
  // for (the timer task a bounded wait of the balancer needs, a call's path
  // holding a pick, the address updater), or hold a lock the balancer takes.
  startCloseTask(*channel);
}

void ClientConn::startCloseTask(ClientConn& cc) {
  cc.startTaskUnlocked([&cc] { (void)cc.closeNow(); });
}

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
  std::vector<std::function<void()>> tasks = std::move(pending_);
  pending_.clear();
  // Taken out of the channel before the release: the next holder stores its
  // own there as soon as mu is free.
  std::unique_lock<std::mutex> held = std::move(held_);
  held.unlock();
  cv.notify_all();
  startPending(std::move(tasks));
}

std::function<void()> ClientConn::channelTask(std::function<void()> fn) {
  // The task's own reference: the channel lives until the task ends, whoever
  // else lets it go meanwhile. The thread is marked as a channel task until
  // what the function held (a user, perhaps the last) has gone too.
  return [self = shared_from_this(), fn = std::move(fn)]() mutable {
    tasksOnThisThread.push_back(self.get());
    fn();
    fn = nullptr;
    tasksOnThisThread.pop_back();
  };
}

bool ClientConn::onOwnTask() const {
  return std::find(tasksOnThisThread.begin(), tasksOnThisThread.end(), this) != tasksOnThisThread.end();
}

void ClientConn::startTaskLocked(std::function<void()> fn) { pending_.push_back(channelTask(std::move(fn))); }

void ClientConn::startTaskUnlocked(std::function<void()> fn) { startTask()(channelTask(std::move(fn))); }

void ClientConn::startAddrUpdaterLocked(std::function<void()> fn) {
  addrUpdaterRunning = true;
  startTaskLocked([this, fn = std::move(fn)]() mutable {
    updatersOnThisThread.push_back(this);
    fn();
    fn = nullptr;
    updatersOnThisThread.pop_back();
    {
      std::lock_guard held(mu);
      addrUpdaterRunning = false;
    }
    cv.notify_all();
  });
}

bool ClientConn::onUpdaterTask() const {
  return std::find(updatersOnThisThread.begin(), updatersOnThisThread.end(), this) != updatersOnThisThread.end();
}

void ClientConn::startPending(std::vector<std::function<void()>> tasks) {
  for (std::function<void()>& task : tasks) startTask()(std::move(task));
}

int64_t ClientConn::picksHeldOnThisThread() const {
  int64_t held = 0;
  std::vector<const Call*> seen;
  for (const onCallPath* p = onCallPath::innermost(); p != nullptr; p = p->outer()) {
    const Call& call = p->call();
    if (call.client.get() != this || !call.pickHeld.load()) continue;
    if (std::find(seen.begin(), seen.end(), &call) != seen.end()) continue;
    seen.push_back(&call);
    ++held;
  }
  return held;
}

std::pair<std::shared_ptr<rpc::netAddrConn>, bool> ClientConn::netAddrConn(const netAddr& address) {
  return connOf(address, true);
}

std::pair<std::shared_ptr<rpc::netAddrConn>, bool> ClientConn::listedNetAddrConn(const netAddr& address) {
  return connOf(address, false);
}

std::pair<std::shared_ptr<rpc::netAddrConn>, bool> ClientConn::connOf(const netAddr& address, bool list) {
  if (!lock()) return {nullptr, false};
  auto it = infos->find(address);
  if (!list && (it == infos->end() || it->second->retired)) {
    unlock();
    return {nullptr, true};
  }
  if (it == infos->end()) it = infos->emplace(address, std::make_shared<netAddrInfo>()).first;
  netAddrInfo& info = *it->second;
  info.retired = false;
  if (info.nc != nullptr) {
    std::shared_ptr<rpc::netAddrConn> nc = info.nc;
    unlock();
    return {nc, true};
  }
  core::Duration delay{0};
  if (info.retries != 0) {
    if (Flags().rpc_opt_in_client_connection_failure_status && info.isConnectionFailureStatus) {
      if (const logging::Verbose v = logging::V(2)) {
        v.Infof("ConnectionFailureStatus received, backoff %v",
                info.connectionFailureStatus != nullptr ? info.connectionFailureStatus->ShortDebugString()
                                                        : std::string("<nil>"));
      }
      info.isConnectionFailureStatus = false;
      if (info.connectionFailureStatus != nullptr && info.connectionFailureStatus->has_backoff()) {
        delay = core::DurationFromWholeSeconds(info.connectionFailureStatus->backoff().seconds());
      }
    } else {
      delay = retry::Backoff(minRetryDelay, maxRetryDelay, info.retries);
    }
  }
  ++info.retries;
  const core::Duration timeout = retry::Backoff(minHandshakeTimeout, maxHandshakeTimeout, info.retries);
  // The registry is called under `mu`: the manager's lock comes after the
  // channel's (docs/ARCHITECTURE.md, "Lock order in the RPC core").
  holdPoint()("channel makes a connection's status record");
  std::shared_ptr<rpc::netAddrConn> nc = newNetAddrConn(address, delay, timeout);
  if (info.connStatus != nullptr) statsMgr()->RemoveClientConnStatus(info.connStatus);
  info.connStatus = nc->connStatus;
  info.nc = nc;
  info.mayRedial = true;
  info.startTime = core::Now() + std::chrono::duration_cast<core::Time::duration>(delay);
  if (trace != nullptr) {
    trace->Printf("nc=%p will dial %s in %s with timeout %s (attempt number %v)", nc.get(), address, delay, timeout,
                  info.retries);
  }
  unlock();
  return {nc, true};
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

void ClientConn::up(rpc::netAddrConn* nc) {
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

void ClientConn::duck(rpc::netAddrConn* nc, bool lame) {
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
  const std::shared_ptr<rpc::netAddrConn> nc = std::move(info.nc);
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
  if (mayRedial) {
    startTaskLocked([this, address = nc->addr] { (void)listedNetAddrConn(address); });
  }
}

void ClientConn::retire(const netAddr& address) {
  std::shared_ptr<rpc::netAddrConn> nc;
  if (!lock()) return;
  auto it = infos->find(address);
  if (it != infos->end()) {
    netAddrInfo& info = *it->second;
    info.retired = true;
    if (info.nc != nullptr) {
      nc = info.nc;
      draining->emplace(nc.get(), nc);
      disconnect(info, false);
    }
    info.mayRedial = false;
    // As disconnect without a redial does: named again, the address is
    // dialled at once, also when only a redial was asked for meanwhile.
    info.retries = 0;
    // A lame-duck address is out of the balancer's picks but still held by
    // it; the channel lets it go for good, and named again it comes up
    // through Up.
    auto* ducker = dynamic_cast<Lameducker*>(balancer.get());
    if (info.enteredLameduck && ducker != nullptr) {
      info.enteredLameduck = false;
      ducker->ExitLameduck(address);
      balancer->Down(address);
    }
    forgetRetired(address);
    // Counted once the balancer was told: a pick that reads the new count
    // asks a balancer that no longer answers the address.
    retirements.fetch_add(1);
  }
  unlock();
  // Outside `mu`: a backend connection's lock is never taken under it.
  if (nc != nullptr) nc->drain();
}

void ClientConn::forgetRetired(const netAddr& address) {
  auto it = infos->find(address);
  if (it == infos->end() || !it->second->retired || it->second->nc != nullptr) return;
  for (const auto& [key, nc] : *draining) {
    if (nc->addr == address) return;
  }
  // Under `mu`, as connOf's record: the manager's lock comes after it.
  holdPoint()("channel forgets a retired address");
  if (it->second->connStatus != nullptr) statsMgr()->RemoveClientConnStatus(it->second->connStatus);
  infos->erase(it);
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
  // The Get's own reference: a Close run from inside it (on this call's
  // path) lets the channel's go before it returns.
  std::shared_ptr<ConcurrencySafeBalancer> picker;
  {
    std::unique_lock held(mu);
    st = wait(call, held);
    if (!st) {
      active.fetch_add(1);
      if (call != nullptr) call->pickHeld.store(true);
      picker = balancer;
    }
  }
  cv.notify_all();
  if (st) return {netAddr(), st};
  const logging::Verbose v = logging::V(2);
  if (v) v.Infof("%v: balancer.Get(%s)...", *this, call != nullptr ? call->String() : std::string("<nil>"));
  auto [address, err] = picker->Get(call);
  if (v) v.Infof("%v: balancer.Get(%s) = %s, %v", *this, call != nullptr ? call->String() : std::string("<nil>"), address,
                 err);
  if (!err && !closing.load()) return {address, {}};
  // A close that began meanwhile counted this pick and waits for it (unless
  // it runs on this call's path: then the balancer has closed and put only
  // counts); whatever the balancer answered, the call ends with the closing
  // status.
  if (err) {
    if (call != nullptr) call->pickHeld.store(false);
    decActive();
  } else {
    put(address, call);
  }
  if (closing.load()) return {netAddr(), statusClosing()};
  return {netAddr(), rpcstatus::Default(err, rpcstatus::UnknownError)->Err()};
}

int64_t ClientConn::putsRunningOnThisThread() const {
  return std::count(putsOnThisThread.begin(), putsOnThisThread.end(), this);
}

void ClientConn::put(const netAddr& address, Call* call) {
  // Counted before the mark is read: a Close that set the mark either sees
  // this Put and waits for it, or this Put sees the mark.
  putsRunning.fetch_add(1);
  putsOnThisThread.push_back(this);
  if (!balancerClosed.load()) {
    // The Put's own reference: a Close run from inside it lets the
    // channel's go before it returns. Read before the count goes down,
    // which the close waits for before it lets go.
    const std::shared_ptr<ConcurrencySafeBalancer> putter = balancer;
    putter->Put(address, call);
  }
  putsOnThisThread.pop_back();
  putsRunning.fetch_sub(1);
  if (call != nullptr) call->pickHeld.store(false);
  decActive();
  if (const logging::Verbose v = logging::V(2)) {
    v.Infof("%v: balancer.Put(%s, %s)", *this, address, call != nullptr ? call->String() : std::string("<nil>"));
  }
}

std::shared_ptr<ConcurrencySafeBalancer> ClientConn::balancerRef() {
  std::lock_guard held(mu);
  return balancer;
}

void ClientConn::decActive() {
  const int64_t n = active.fetch_sub(1) - 1;
  holdPoint()("channel's pick given back");
  if (n < 0) logging::Errorf("BUG: active is negative: %v, conn: %#v", n, *this);
  // A Close on a call's own path waits for the others' picks only, so every
  // pick given back while closing may be the one it waits for.
  if (closing.load()) {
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

void ClientConn::EnableBdpEstimator(uint64_t maxEstimate) {
  std::vector<std::shared_ptr<rpc::netAddrConn>> conns;
  {
    std::lock_guard held(mu);
    maxBdpEstimate = maxEstimate;
    if (infos != nullptr) {
      for (const auto& [address, info] : *infos) {
        if (info->nc != nullptr) conns.push_back(info->nc);
      }
    }
  }
  // Each backend connection's lock is taken with the channel's released.
  for (const std::shared_ptr<rpc::netAddrConn>& nc : conns) {
    if (!nc->lock()) continue;
    if (nc->conn != nullptr) nc->conn->enableBdpEstimator(maxEstimate);
    nc->unlock();
  }
}

bdpEstimator* ClientConn::TestOnlyGetBdpEstimator() {
  std::vector<std::shared_ptr<rpc::netAddrConn>> conns;
  {
    std::lock_guard held(mu);
    if (infos == nullptr) return nullptr;
    for (const auto& [address, info] : *infos) {
      if (info->nc != nullptr) conns.push_back(info->nc);
    }
  }
  // In the infos' order; a backend connection's wire connection is read
  // under its own lock, taken with the channel's released.
  for (const std::shared_ptr<rpc::netAddrConn>& nc : conns) {
    std::shared_lock held(nc->mu);
    if (nc->conn != nullptr && nc->conn->bdpEstimatorEnabled.load()) return nc->conn->bdpEstimator.get();
  }
  return nullptr;
}

}  // namespace rpc
