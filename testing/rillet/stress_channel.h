// A stress round's channels and what explains their statuses: each
// channel's servers, owner and health, the cancels of the round's contexts,
// the connections the channels dialed, and the streams the threads share.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/signal.h"
#include "core/temp_dir.h"
#include "core/timer.h"
#include "net/rpc/call.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpctypes/stream.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/loopback_server.h"
#include "testing/rillet/loopback_stream.h"
#include "testing/rillet/loopback_test_support.h"
#include "testing/rillet/stress_board.h"
#include "testing/rillet/stress_judge.h"
#include "testing/rillet/stress_script.h"

namespace rillet::stresstest {

using namespace std::chrono_literals;

// One server of a channel: Echo's unary and legacy methods and its stream,
// each echoing the request's whole text. Its serial names it in the server
// log's receipts.
struct serverBox {
  // Each connection has a server status record (the statistics pages'
  // server list, a record's page, the count of calls running), and its
  // options announce the default failure detection delay: the client's
  // health checker runs a check as they arrive.
  serverBox(const core::TempDir& dir, const core::Signal& gate, const std::shared_ptr<serverLog>& log, int serial,
            loopbackOptions options = {.failureDetectionDelay = 20, .statusRecords = true});
  ~serverBox() {
    streams.reset();
    server.reset();
  }
  serverBox(const serverBox&) = delete;
  serverBox& operator=(const serverBox&) = delete;

  const int serial;
  echoService echo;  // first: it outlives the server
  std::unique_ptr<loopbackServer> server;
  std::unique_ptr<loopbackStreams> streams;
};

// When each cancel of the round's contexts was called and when that call
// returned: a cancelled status needs one begun before it, and a deadline
// exceeded one must not follow one that returned well before the deadline.
// Index kContexts + kAimedContexts is the round's own context, every other
// one's parent.
class cancelLog {
 public:
  struct chain {
    std::optional<core::Time> begun;
    std::optional<core::Time> returned;
  };
  // Cancels `slot` (-1: the round's context) through `cancel`.
  void cancel(int slot, const core::CancelFunc& cancel) {
    const size_t at = indexOf(slot);
    {
      std::lock_guard held(mu_);
      if (!begun_[at].has_value()) begun_[at] = core::Now();
    }
    cancel();
    std::lock_guard held(mu_);
    if (!returned_[at].has_value()) returned_[at] = core::Now();
  }
  // The first cancel begun by `by` of the context of `slot` or its
  // ancestor, and when the first of them returned.
  chain of(int slot, core::Time by) {
    std::lock_guard held(mu_);
    chain c;
    for (const size_t at : {indexOf(-1), indexOf(slot)}) {
      if (begun_[at].has_value() && *begun_[at] <= by && (!c.begun.has_value() || *begun_[at] < *c.begun)) {
        c.begun = begun_[at];
      }
      if (returned_[at].has_value() && (!c.returned.has_value() || *returned_[at] < *c.returned)) {
        c.returned = returned_[at];
      }
    }
    return c;
  }

 private:
  static size_t indexOf(int slot) { return slot < 0 ? kContexts + kAimedContexts : static_cast<size_t>(slot); }
  std::mutex mu_;
  std::array<std::optional<core::Time>, kContexts + kAimedContexts + 1> begun_;     // under mu_
  std::array<std::optional<core::Time>, kContexts + kAimedContexts + 1> returned_;  // under mu_
};

// Whether a connection loss around an operation is explained: the cuts and
// moves of the channel's servers (each a disturbance) and the backends the
// balancer has up, with the disturbance during which each came up. The
// channel is healthy while no cut or move is under way and every backend up
// came up after the last one began. A connection the core drops by itself
// is no disturbance: its calls' failures are findings.
class healthState {
 public:
  struct snapshot {
    bool healthy = false;
    uint64_t events = 0;
    // Cuts (and moves, and stops of removed servers) counted at their
    // beginning and at their end, and whether one was under way.
    uint64_t cuts = 0;
    bool cutting = false;
  };
  snapshot now() {
    std::lock_guard held(mu_);
    bool healthy = inProgress_ == 0 && !up_.empty();
    for (const auto& [addr, epoch] : up_) healthy = healthy && epoch == epoch_;
    return {healthy, events_, cuts_, cutting_ > 0};
  }
  // Whether a cut came around an operation from `start` to `end`: one
  // began or ended between them, or one was under way at either.
  static bool cutAround(const snapshot& start, const snapshot& end) {
    return start.cutting || end.cutting || start.cuts != end.cuts;
  }
  // Around a disturbance that closes connections of the channel's servers.
  void beginCut() {
    std::lock_guard held(mu_);
    ++cuts_;
    ++cutting_;
  }
  void endCut() {
    std::lock_guard held(mu_);
    ++cuts_;
    --cutting_;
  }
  void beginDisturbance() {
    std::lock_guard held(mu_);
    ++epoch_;
    ++inProgress_;
    ++events_;
  }
  void endDisturbance() {
    std::lock_guard held(mu_);
    --inProgress_;
  }
  // From the balancer, which the channel calls under its own lock.
  void up(const std::string& addr) {
    std::lock_guard held(mu_);
    up_[addr] = epoch_;
    firstUp_.Close();
  }
  void down(const std::string& addr) {
    std::lock_guard held(mu_);
    up_.erase(addr);
    changed_.notify_all();
  }
  // Waits up to `limit` until `addr` is not up.
  void awaitDown(const std::string& addr, std::chrono::microseconds limit) {
    std::unique_lock held(mu_);
    changed_.wait_for(held, limit, [&] { return !up_.contains(addr); });
  }
  const core::Signal& firstUp() const { return firstUp_; }
  bool anyUp() {
    std::lock_guard held(mu_);
    return !up_.empty();
  }

 private:
  std::mutex mu_;
  uint64_t epoch_ = 0;                  // under mu_
  int inProgress_ = 0;                  // under mu_
  uint64_t events_ = 0;                 // under mu_
  uint64_t cuts_ = 0;                   // under mu_
  int cutting_ = 0;                     // under mu_
  std::map<std::string, uint64_t> up_;  // under mu_
  std::condition_variable changed_;
  const core::Signal firstUp_;
};

// The backend connections each channel of the round began to dial, seen by
// the dial operation: what the channel made, whatever its own maps say.
class dialLog {
 public:
  void dialed(const rpc::ClientConn* cc, std::weak_ptr<rpc::netAddrConn> nc) {
    std::lock_guard held(mu_);
    byChannel_[cc].push_back(std::move(nc));
  }
  // The connections of `cc` not freed yet.
  std::vector<std::shared_ptr<rpc::netAddrConn>> of(const rpc::ClientConn* cc) {
    std::vector<std::shared_ptr<rpc::netAddrConn>> out;
    std::lock_guard held(mu_);
    auto it = byChannel_.find(cc);
    if (it == byChannel_.end()) return out;
    for (const std::weak_ptr<rpc::netAddrConn>& w : it->second) {
      if (std::shared_ptr<rpc::netAddrConn> nc = w.lock()) out.push_back(std::move(nc));
    }
    return out;
  }
  // Between rounds: a freed channel's address may be a later one's.
  void clear() {
    std::lock_guard held(mu_);
    byChannel_.clear();
  }

 private:
  std::mutex mu_;
  std::map<const rpc::ClientConn*, std::vector<std::weak_ptr<rpc::netAddrConn>>> byChannel_;  // under mu_
};

// How long the owner's Close may take, also while streams drain: it closes
// every connection, which fails their calls and gives their picks back.
inline constexpr std::chrono::milliseconds kCloseBound{5000};

// One channel of a round: its owner's handle, its servers and what explains
// its statuses. What the channel keeps for its whole life (its interceptor,
// the updater's action) reaches this by a weak reference: it never holds
// the owner's handle, which would keep the channel open.
struct channelRec {
  channelRec(int index, std::shared_ptr<findings> found, board& b, std::shared_ptr<dialLog> dials)
      : index(index), found(std::move(found)), b(b), dials(std::move(dials)) {
    for (std::atomic<int>& a : armed) a.store(-1);
  }

  // The owner's act, wherever it runs (`where` names the place, for
  // PRENDIX_STRESS_VERBOSE).
  void act(ownerMode mode, std::string_view where) {
    found->seen("the owner " + std::string(nameIn(kModeNames, mode)) + " from the " + std::string(where));
    if (mode != ownerMode::letGo) {
      std::shared_ptr<rpc::ClientConn> handle;
      {
        std::lock_guard held(ownerMu);
        handle = owner;
      }
      if (handle != nullptr) {
        const uint64_t timed = b.timedBegin(
            "c" + std::to_string(index) + ": the owner's Close from the " + std::string(where), kCloseBound);
        if (core::Error err = handle->Close()) {
          found->add("c" + std::to_string(index) + ": Close answered " + err.Message());
        }
        b.timedEnd(timed);
        // Returned on a timer's or a context's action, it only began. A Close
        // that found another under way returns at once, and that one may wait
        // for this thread: the address updater (a task of the channel), a
        // call's path holding a pick. There the check would hold up the very
        // close it waits for; the close is judged where it is not.
        const bool closeMayWaitForThisThread = handle->onOwnTask() || rpc::onCallPath::innermost() != nullptr;
        if (!core::OnTimerTask() && !core::InSignalActions() && !closeMayWaitForThisThread) checkClosed(where);
      }
    }
    if (mode != ownerMode::close) {
      std::shared_ptr<rpc::ClientConn> handle;
      {
        std::lock_guard held(ownerMu);
        handle = std::move(owner);
      }
      handle.reset();
    }
  }
  // Once the owner's Close returned: every connection the channel made is
  // closed (at once, or soon when a close begun elsewhere still runs).
  void checkClosed(std::string_view where) {
    const steadyClock::time_point until = steadyClock::now() + kCloseBound;
    for (const std::shared_ptr<rpc::netAddrConn>& nc : dials->of(raw)) {
      for (;;) {
        if (nc->rLock()) break;
        nc->rUnlock();
        if (steadyClock::now() >= until) {
          found->add("c" + std::to_string(index) + ": the owner's Close from the " + std::string(where) +
                     " returned, and the connection to " + nc->addr + " stayed open");
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  // The caller holds serverMu: the watcher gets the servers' list, recorded
  // before it can reach the updater (whose action after it marks it
  // applied), and forgotten if the watcher's queue dropped it.
  void publishLocked() {
    std::vector<std::string> addrs = addressesLocked();
    lists.given(addrs, core::Now());
    if (!watcher->set(std::move(addrs))) lists.dropped();
  }
  // Runs the act armed at `where`, once.
  void fire(placement where) {
    const int mode = armed[static_cast<size_t>(where)].exchange(-1);
    if (mode >= 0) act(static_cast<ownerMode>(mode), nameIn(kPlacementNames, where));
  }
  std::shared_ptr<rpc::ClientConn> ownerHandle() {
    std::lock_guard held(ownerMu);
    return owner;
  }
  // True once the channel closes (or went).
  bool closing() const {
    const std::shared_ptr<rpc::ClientConn> ch = channel.lock();
    return ch == nullptr || ch->closing.load();
  }
  // The caller holds serverMu: every server's address, for the watcher.
  std::vector<std::string> addressesLocked() const {
    std::vector<std::string> addrs;
    for (const auto& box : boxes) {
      if (box != nullptr) addrs.push_back(box->server->address());
    }
    return addrs;
  }

  const int index;
  const std::shared_ptr<findings> found;
  board& b;
  const std::shared_ptr<dialLog> dials;
  const std::shared_ptr<healthState> health = std::make_shared<healthState>();
  std::array<std::atomic<int>, kArmed> armed;  // the mode armed at each placement, -1: none
  std::mutex ownerMu;
  std::shared_ptr<rpc::ClientConn> owner;  // under ownerMu
  std::weak_ptr<rpc::ClientConn> channel;
  const rpc::ClientConn* raw = nullptr;  // compared, never followed
  std::shared_ptr<staticAddrWatcher> watcher;
  const core::Signal gate;  // opens the stalled handlers
  core::TempDir dir{"channel_stress"};
  std::mutex serverMu;                            // one cut or move at a time
  std::vector<std::unique_ptr<serverBox>> boxes;  // under serverMu: the listed servers
  // Under serverMu: servers the watcher no longer lists, still running, the
  // newest last.
  std::vector<std::unique_ptr<serverBox>> retired;
  addressLists lists;  // the watcher's lists, and when each was given and applied
  std::mutex stoppingMu;
  std::string stopping;  // under stoppingMu: the server a move is stopping
};

// A stream in a slot: its handle, what explains its statuses and the order
// of its messages. Several threads share it: the stream takes concurrent
// sends, receives and half-closes (each side waits under the stream's own
// lock); the locks here only give its sends and its receives an order the
// ledger can check.
struct openStream {
  explicit openStream(uint64_t id) : ledger(id) {}

  std::shared_ptr<rpctypes::Stream> s;
  std::shared_ptr<channelRec> rec;
  behaviour how = behaviour::echo;
  core::Context ctx = core::Context::Background();
  int ctxSlot = -1;  // the shared context it was opened under; -1: the round's
  std::optional<core::Time> deadline;
  healthState::snapshot opened;
  std::mutex sendMu;              // held across numbering a message and sending it, and the half-close
  std::mutex recvMu;              // held across a receive and its check
  std::atomic<bool> sent{false};  // a send returned ok (written under sendMu)
  // Set by the first half-close (under sendMu): whether a send had returned
  // ok before it. Without one the server's first read is the end of the
  // data, and it ends the stream cleanly whatever it was asked for.
  enum : int { open, closedAfterASend, closedBeforeAnySend };
  std::atomic<int> halfClose{open};
  streamLedger ledger;
  std::string what;
  bool flow = false;    // small token limits both ways
  bool pumped = false;  // a reader of its own receives every echo
  uint64_t callId = 0;  // its call's, once started
  std::optional<core::Time> callDeadline;  // the core's, once started
};

}  // namespace rillet::stresstest
