// The channel's close: the fixed order in which a channel stops its address
// source, its backend connections and its balancer.
#include <memory>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "core/timer.h"
#include "monitoring/logz/logz.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/holds.h"
#include "net/rpc/live_objects.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpcstats/rpcstats.h"
#include "net/rpc/rpcz.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/status/status.h"

namespace rpc {

core::Error Close(ClientConn* cc) {
  if (cc != nullptr) return cc->Close();
  if (const logging::Verbose v = logging::V(2)) v.Infof("%v: Close", String(cc));
  return rpcstatus::New(rpcstatus::Unreachable, "cc not connected before closing").Err();
}

core::Error ClientConn::Close() {
  // The timer task may be what the close waits for (a bounded wait of the
  // balancer's or the watcher's Close), and a context's later actions (a
  // call's wake-up) run only once this one returns: there the close begins
  // here, so the channel's calls see it at once, and goes on on a task of its
  // own.
  if (core::OnTimerTask() || core::InSignalActions()) {
    if (const logging::Verbose v = logging::V(2)) v.Infof("%v: Close, finished on a task of its own", *this);
    if (beginClose()) startTaskUnlocked([this] { (void)finishClose(); });
    return {};
  }
  return closeNow();
}

core::Error ClientConn::closeNow() {
  // Close's own reference: the owner, or a second Close's caller, may let
  // the channel go while this one is still inside.
  const std::shared_ptr<ClientConn> self = weak_from_this().lock();
  if (!beginClose()) return {};
  return finishClose();
}

bool ClientConn::beginClose() {
  if (const logging::Verbose v = logging::V(2)) v.Infof("%v: Close", *this);
  if (!lock()) return false;
  closing.store(true);
  unlock();
  closeBegun.Close();
  return true;
}

core::Error ClientConn::finishClose() {
  const logging::Verbose v = logging::V(2);
  // Written only below: the owner set it before the channel was shared.
  if (watcher != nullptr) (void)watcher->Close();

  // What the close closed it lets go (the watcher, then the balancer), so
  // one that keeps a holder's stub of the channel does not keep it; outside
  // `mu`, as the last reference may be the channel's.
  std::shared_ptr<AddrWatcher> closedWatcher;
  std::vector<std::shared_ptr<rpc::netAddrConn>> current, retiring;
  std::vector<std::shared_ptr<rpcstats::ClientConnStatus>> statuses;
  std::vector<std::function<void()>> tasks;
  {
    std::unique_lock held(mu);
    // Run by the updater itself, the close does not wait for its end: the
    // updater ends after this returns, its queue closed with the watcher.
    cv.wait(held, [this] { return !addrUpdaterRunning || onUpdaterTask(); });
    closedWatcher = std::exchange(watcher, nullptr);
    for (auto& [address, info] : *infos) {
      if (info->nc != nullptr) {
        current.push_back(info->nc);
        disconnect(*info, false);
      }
      if (info->connStatus != nullptr) statuses.push_back(std::exchange(info->connStatus, nullptr));
    }
    for (auto& [key, nc] : *draining) retiring.push_back(nc);
    infos = nullptr;
    draining = nullptr;
    tasks = std::exchange(pending_, {});
  }
  cv.notify_all();
  startPending(std::move(tasks));
  closedWatcher = nullptr;

  for (const std::shared_ptr<rpc::netAddrConn>& nc : retiring) nc->close(statusClosing());
  for (const std::shared_ptr<rpc::netAddrConn>& nc : current) {
    nc->drain();
    nc->close(statusClosing());
  }
  for (const std::shared_ptr<rpcstats::ClientConnStatus>& status : statuses) {
    statsMgr()->RemoveClientConnStatus(status);
  }

  {
    // Calls are not waited for: each holds the channel while it may still
    // reach it, and ends on its own (its connection failed it, new picks are
    // refused, a call that never sent learns of the close). A pick held by
    // a call this thread is running for is not waited for either.
    holdPoint()("channel waits for its picks");
    std::unique_lock held(mu);
    while (nup > 0 || active.load() > picksHeldOnThisThread()) {
      if (v) v.Infof("%v: shutting down: up=%d, active=%d", *this, nup, active.load());
      cv.wait(held);
    }
  }

  std::unique_lock held(mu);
  // A put that began before the mark is waited for (one of this thread's
  // own, a Close run from inside the balancer's Put, is not); one that
  // begins after it sees the mark and leaves the balancer alone.
  balancerClosed.store(true);
  while (putsRunning.load() > putsRunningOnThisThread()) {
    if (v) v.Infof("%v: waits for the balancer's Puts: %d", *this, putsRunning.load());
    cv.wait(held);
  }
  // Nothing else reaches the balancer's field now: no pick is under way (a
  // Get or Put on this thread's call path holds its own reference), no Put
  // reaches it, a closing channel balances nothing and the dialer takes a
  // copy under `mu` (balancerRef).
  std::shared_ptr<ConcurrencySafeBalancer> closedBalancer = std::exchange(balancer, nullptr);
  held.unlock();
  cv.notify_all();
  // Not under `mu`: the balancer's Close may wait with a bound, which needs
  // the timer task, and a timer's action (a call's deadline) takes `mu`.
  if (v) v.Infof("%v: balancer.Close", *this);
  // A channel let go before it was set up has none.
  core::Error err = closedBalancer != nullptr ? closedBalancer->Close() : core::Error();
  closedBalancer = nullptr;
  clientConnProfile().Remove(this);
  held.lock();
  if (err && trace != nullptr) trace->Errorf("balancer.Close() = %v", err);
  if (trace != nullptr) {
    trace->Finish();
    trace = nullptr;
  }
  held.unlock();
  cv.notify_all();
  return err;
}

}  // namespace rpc
