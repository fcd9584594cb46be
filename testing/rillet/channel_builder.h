// Building channels for tests, as an embedding program would: a static
// address watcher whose list the test sets, the address updater task that
// turns its lists into backend connections, and a round-robin balancer.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/bounded_queue.h"
#include "core/context.h"
#include "core/error.h"
#include "net/rpc/client_conn.h"

namespace rillet {

// A fixed list of addresses, delivered once at the start and again at each
// set. Its updates end when it is closed.
class staticAddrWatcher final : public rpc::AddrWatcher {
 public:
  explicit staticAddrWatcher(std::vector<std::string> addrs);
  core::Error Close() override;
  std::shared_ptr<core::BoundedQueue<rpc::AddrUpdate>> Updates() override { return updates_; }

  // Delivers a new list; false when the queue of updates was full and the
  // list was dropped.
  bool set(std::vector<std::string> addrs);
  // Ends with Close.
  const core::Context& done() const { return done_.first; }

 private:
  const std::shared_ptr<core::BoundedQueue<rpc::AddrUpdate>> updates_ =
      std::make_shared<core::BoundedQueue<rpc::AddrUpdate>>(16);
  const std::pair<core::Context, core::CancelFunc> done_ = core::WithCancel(core::Context::Background());
};

// Hands out the addresses that are up in turn. Safe for concurrent use.
class roundRobinBalancer : public rpc::ConcurrencySafeBalancer {
 public:
  core::Error Close() override;
  void ConcurrencySafe() override {}
  void Down(const rpc::netAddr& addr) override;
  // The Unreachable error "no backend is up" when none is.
  std::pair<std::string, core::Error> Get(rpc::Call* call) override;
  std::string Name() override { return "round_robin"; }
  void Put(const rpc::netAddr&, rpc::Call*) override {}
  void Up(const rpc::netAddr& addr) override;

  // The addresses in rotation.
  std::vector<std::string> upAddrs();
  // Close's result.
  void setCloseError(core::Error err);

 private:
  std::mutex mu_;
  std::vector<std::string> up_;  // under mu_
  size_t next_ = 0;              // under mu_
  core::Error closeErr_;         // under mu_
};

// Also takes lame-duck backends out of the rotation and back.
class roundRobinLameduckBalancer final : public roundRobinBalancer, public rpc::Lameducker {
 public:
  void EnterLameduck(const rpc::netAddr& addr) override { Down(addr); }
  void ExitLameduck(const rpc::netAddr& addr) override { Up(addr); }
};

struct channelOptions {
  std::string target = "backend.test:80";
  std::string protocol = "tcp";
  std::string security = {};  // the security protocol of every connection
  std::vector<std::string> addrs = {};
  bool ignoreLameduck = false;
  std::shared_ptr<rpc::ConcurrencySafeBalancer> balancer = {};  // none: a roundRobinBalancer
  rpc::NetDialFunc dialFunc = {};                               // none: netDial
  std::shared_ptr<logz::Trace> trace = {};
  // Runs on the address updater's task after each list it applied (the
  // first one included); it owns what it captures.
  std::function<void()> afterUpdate = {};
};

struct builtChannel {
  std::shared_ptr<rpc::ClientConn> cc;
  std::shared_ptr<staticAddrWatcher> watcher;
};

// A channel with `options`, in the channel registry, whose address updater
// task (started through rpc::startTask) lists each address of the watcher's
// lists with its backend connection (ClientConn::netAddrConn) and retires
// the addresses a later list drops (ClientConn::retire): each connection
// leaves through the channel's `draining` map and closes once its calls end,
// and no pick or redial brings the address back. The updater stops when the
// watcher is closed.
builtChannel buildChannel(channelOptions options);

}  // namespace rillet
