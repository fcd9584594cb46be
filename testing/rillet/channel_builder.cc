/*
 * Wires a channel to an address list that the test can change while it runs. The watcher queues
 * each list, and a task of the channel takes them in order, asks for connections to new addresses
 * and retires the dropped ones. The balancer rotates over whatever addresses are reported up.
 * Closing the watcher cancels the context the task waits on, which ends its loop.
 */
#include "testing/rillet/channel_builder.h"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "net/rpc/live_objects.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/socket.h"
#include "util/status/status.h"

namespace rillet {

// The new queue is empty and has room for 16 lists, so the first one fits and the result can be
// ignored.
staticAddrWatcher::staticAddrWatcher(std::vector<std::string> addrs) { (void)set(std::move(addrs)); }

core::Error staticAddrWatcher::Close() {
  done_.second();
  return {};
}

bool staticAddrWatcher::set(std::vector<std::string> addrs) { return updates_->TryOffer({std::move(addrs), {}}); }

core::Error roundRobinBalancer::Close() {
  std::lock_guard held(mu_);
  return closeErr_;
}

void roundRobinBalancer::Down(const rpc::netAddr& addr) {
  std::lock_guard held(mu_);
  std::erase(up_, addr);
}

std::pair<std::string, core::Error> roundRobinBalancer::Get(rpc::Call*) {
  std::lock_guard held(mu_);
  if (up_.empty()) return {"", rpcstatus::New(rpcstatus::Unreachable, "no backend is up").Err()};
  // The counter is not reset when the list changes; the modulo fits it to the current size. With
  // a, b, c up and next_ at 4, this picks index 1, b; if c then goes down, 5 % 2 picks b again.
  const std::string& addr = up_[next_++ % up_.size()];
  return {addr, {}};
}

void roundRobinBalancer::Up(const rpc::netAddr& addr) {
  std::lock_guard held(mu_);
  // A repeated Up is ignored, as a second entry would give the address two turns per rotation.
  if (std::find(up_.begin(), up_.end(), addr) == up_.end()) up_.push_back(addr);
}

std::vector<std::string> roundRobinBalancer::upAddrs() {
  std::lock_guard held(mu_);
  return up_;
}

void roundRobinBalancer::setCloseError(core::Error err) {
  std::lock_guard held(mu_);
  closeErr_ = std::move(err);
}

namespace {

void runAddrUpdater(rpc::ClientConn& cc, const std::shared_ptr<staticAddrWatcher>& watcher,
                    const std::function<void()>& afterUpdate) {
  std::set<std::string> current;
  const std::shared_ptr<core::BoundedQueue<rpc::AddrUpdate>> updates = watcher->Updates();
  for (;;) {
    core::Result<rpc::AddrUpdate> update = updates->Receive(watcher->done());
    // Receive fails once the watcher's context is cancelled.
    if (!update.ok()) break;
    if (update->Err) continue;  // the current addresses stay
    // As a set, a list's order and duplicates do not matter. Going from {a, b} to {b, c} retires
    // a, leaves b alone and asks for c.
    const std::set<std::string> next(update->Addrs.begin(), update->Addrs.end());
    for (const std::string& addr : current) {
      if (!next.contains(addr)) cc.retire(addr);
    }
    for (const std::string& addr : next) {
      if (!current.contains(addr)) (void)cc.netAddrConn(addr);
    }
    current = next;
    // Reached only for lists that were applied, not for updates carrying an error.
    if (afterUpdate) afterUpdate();
  }
}

}  // namespace

builtChannel buildChannel(channelOptions options) {
  builtChannel built;
  built.watcher = std::make_shared<staticAddrWatcher>(std::move(options.addrs));
  auto cc = rpc::ClientConn::New();
  cc->protocol = std::move(options.protocol);
  cc->security = std::move(options.security);
  cc->addr = std::move(options.target);
  cc->watcher = built.watcher;
  cc->balancer = options.balancer != nullptr ? std::move(options.balancer) : std::make_shared<roundRobinBalancer>();
  cc->trace = options.trace;
  cc->ignoreLameduck = options.ignoreLameduck;
  if (options.dialFunc) {
    cc->dialFunc = std::move(options.dialFunc);
  } else {
    cc->dialFunc = [](std::string_view network, std::string_view addr, netqos::Class) {
      return rpc::netDial(core::Context::Background(), network, addr);
    };
  }
  rpc::clientConnProfile().Add(cc.get());
  // Stays valid after `cc` is moved into the result. The updater's closure captures this reference
  // and so holds no share of the channel, only one of the watcher.
  rpc::ClientConn& channel = *cc;
  // The fields above are set before the updater can run. When lock() returns false, no updater
  // starts and there is nothing to unlock.
  if (channel.lock()) {
    channel.startAddrUpdaterLocked([&channel, watcher = built.watcher, after = std::move(options.afterUpdate)] {
      runAddrUpdater(channel, watcher, after);
    });
    channel.unlock();
  }
  built.cc = std::move(cc);
  return built;
}

}  // namespace rillet
