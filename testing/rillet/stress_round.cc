// A stress round at work: its channels built, its traps armed and their
// acts (cuts, moves, address changes, late clients), its threads run, and
// its teardown (the checks after its steps are in stress_checks.cc).
#include "testing/rillet/stress_round.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/timer.h"
#include "net/rpc/call.h"
#include "net/rpc/call_context.h"
#include "net/rpc/call_hooks.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/holds.h"
#include "net/rpc/intercept/intercept.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpcstats/rpcstats.h"
#include "net/rpc/rpcz.h"
#include "net/rpc/stream.h"
#include "rillettest/echo.pb.h"
#include "rillettest/echo.rillet.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/hold_traps.h"
#include "testing/rillet/loopback_server.h"
#include "testing/rillet/loopback_test_support.h"
#include "testing/rillet/stress_board.h"
#include "testing/rillet/stress_channel.h"
#include "testing/rillet/stress_judge.h"
#include "testing/rillet/stress_script.h"
#include "testing/rillet/stress_worker.h"

namespace rillet::stresstest {
namespace {

// Removed servers kept running per channel; an older one stops.
constexpr size_t kMaxRetired = 2;
// How long an outlasting act goes on after the trap's wait.
constexpr std::chrono::milliseconds kOutlastSlack{2};
// A late client's stream ends by then, whatever the server did with it.
constexpr std::chrono::milliseconds kLateClientLife{200};
// Its second stream opens this long after the first; a second client
// dials after that, as its trap says (followUs).
constexpr std::chrono::milliseconds kLateSecondStream{2};

// The address the balancer last picked on this thread, for a trap's aim at
// the point after it.
thread_local std::string lastPick;

// Round-robin, telling the channel's health what comes up and goes down.
// Its pick passes a hold point of its own before the channel uses it: an
// address retired there comes back to a channel that dials what it picked.
class watchingBalancer final : public roundRobinBalancer {
 public:
  explicit watchingBalancer(std::shared_ptr<healthState> health) : health_(std::move(health)) {}
  std::pair<std::string, core::Error> Get(rpc::Call* call) override {
    std::pair<std::string, core::Error> picked = roundRobinBalancer::Get(call);
    if (picked.second) return picked;
    lastPick = picked.first;
    rpc::holdPoint()("stress balancer's pick made");
    return picked;
  }
  void Up(const rpc::netAddr& addr) override {
    roundRobinBalancer::Up(addr);
    health_->up(addr);
  }
  void Down(const rpc::netAddr& addr) override {
    roundRobinBalancer::Down(addr);
    health_->down(addr);
  }

 private:
  const std::shared_ptr<healthState> health_;
};

}  // namespace

core::Context stressRound::context(int slot) { return slot < 0 ? roundCtx_.first : contexts_[slot].first; }

void stressRound::start() {
  busy starting(b_, b_.own(), "the round's start: channels built, each up");
  for (const contextSpec& spec : sc_.contexts) {
    contexts_.push_back(spec.deadlineMs > 0
                            ? core::WithTimeout(roundCtx_.first, std::chrono::milliseconds(spec.deadlineMs))
                            : core::WithCancel(roundCtx_.first));
  }
  // The script's channels, and the focus's after them.
  for (int c = 0; c < static_cast<int>(sc_.servers.size()); ++c) {
    auto rec = std::make_shared<channelRec>(c, found_, b_, dials_);
    for (int i = 0; i < sc_.servers[c]; ++i) rec->boxes.push_back(newBox(*rec));
    rec->lists.given(rec->addressesLocked(), core::Now());  // the watcher's first list
    const std::weak_ptr<channelRec> weak = rec;
    builtChannel built = buildChannel({.protocol = "tcp",
                                       .addrs = rec->addressesLocked(),
                                       .balancer = std::make_shared<watchingBalancer>(rec->health),
                                       .afterUpdate = [weak] {
                                         if (const std::shared_ptr<channelRec> r = weak.lock()) {
                                           r->lists.applied(core::Now());
                                           r->fire(placement::updater);
                                         }
                                       }});
    auto ic = std::make_shared<intercept::Interceptor>();
    ic->ClientStart.push_back([weak](const intercept::Params*, intercept::StartCallData*) {
      if (const std::shared_ptr<channelRec> r = weak.lock()) r->fire(placement::startInterceptor);
      return intercept::ActionPtr();
    });
    ic->ClientSend.push_back([weak](const intercept::Params*, intercept::SendCallData*) {
      if (const std::shared_ptr<channelRec> r = weak.lock()) r->fire(placement::sendInterceptor);
      return intercept::ActionPtr();
    });
    built.cc->interceptor = std::move(ic);
    rec->channel = built.cc->weak_from_this();
    rec->raw = built.cc.get();
    rec->watcher = built.watcher;
    rec->owner = std::move(built.cc);
    recs_.push_back(std::move(rec));
  }
  // The process's call hooks (the binary log's, the statistics', the
  // request traces', the monitors'...) run as in any program, the stress's
  // own after them: the locks they take under a call's are taken beside the
  // core's own, and the pages read what they record.
  std::vector<rpc::namedHook> hooks = rpc::hooks();
  hooks.push_back(
      {"stress", [recs = recs_, ends = ends_](rpc::hookEvent e, rpc::Call& call, rpctrace::Payload&) {
         if (e != rpc::hookClientRequestStart && e != rpc::hookClientFinished) return;
         // Under the call's lock, on the thread that finishes it.
         if (e == rpc::hookClientFinished) {
           lastFinished = {true, call.id, call.failFast, call.wireInBytes};
           ends->ended(call.id);
         } else {
           lastStarted = {call.id, call.ctx->deadline == core::Time{} ? std::nullopt
                                                                      : std::optional(call.ctx->deadline)};
         }
         for (const std::shared_ptr<channelRec>& rec : recs) {
           if (rec->raw != call.client.get()) continue;
           rec->fire(e == rpc::hookClientRequestStart ? placement::startHook : placement::finishedHook);
         }
       }});
  hooks_.emplace(std::move(hooks));
  // A channel whose owner acts during the first dial is not waited for: its
  // calls meet the close, or wait for the first backend (the health starts
  // unhealthy, so what a lost connection gives is explained there). Every
  // other channel's calls would fail for want of a backend, a failure no cut
  // explains.
  for (const auto& rec : recs_) {
    const std::optional<firstDialAct>& act = sc_.firstDial[rec->index];
    if (!act.has_value()) continue;
    if (act->delayUs == 0) {
      rec->act(act->mode, "first dial");
      continue;
    }
    core::Timer timer(std::chrono::microseconds(act->delayUs),
                      [rec, mode = act->mode] { rec->act(mode, "first dial"); });
    std::lock_guard held(mu_);
    timers_.push_back(std::move(timer));
  }
  for (const auto& rec : recs_) {
    if (!sc_.firstDial[rec->index].has_value()) rec->health->firstUp().Wait();
  }
}

void stressRound::endRound() {
  cancels_.cancel(-1, roundCtx_.second);
  for (const auto& rec : recs_) rec->gate.Close();
}

std::string stressRound::cut(channelRec& rec, int server) {
  std::lock_guard held(rec.serverMu);
  rec.health->beginDisturbance();
  rec.health->beginCut();
  const std::unique_ptr<serverBox>& box = rec.boxes[std::max(server, 0)];
  std::string addr;
  if (box != nullptr) {
    addr = box->server->address();
    box->server->closeConnections();
  }
  rec.health->endCut();
  rec.health->endDisturbance();
  return addr;
}

void stressRound::move(channelRec& rec, int server, int variant) {
  std::lock_guard held(rec.serverMu);
  rec.health->beginDisturbance();
  rec.health->beginCut();
  std::unique_ptr<serverBox>& box = rec.boxes[std::max(server, 0)];
  // What a late client dials while the old server stops.
  auto stopping = [&rec](const std::string& addr) {
    std::lock_guard held(rec.stoppingMu);
    rec.stopping = addr;
  };
  if (variant == 0) {
    auto next = newBox(rec);
    std::swap(next, box);
    rec.publishLocked();
    stopping(next->server->address());
    next.reset();
  } else {
    stopping(box->server->address());
    box.reset();
    box = newBox(rec);
    rec.publishLocked();
  }
  stopping({});
  rec.health->endCut();
  rec.health->endDisturbance();
}

std::unique_ptr<serverBox> stressRound::newBox(channelRec& rec) {
  return std::make_unique<serverBox>(rec.dir, rec.gate, servers_, ++serials_);
}

// An update that removes a server's address while the server keeps
// running (as a backend taken out of a list does): a new server takes its
// place in the list. Its connection drains, and closes once its last call
// ended. `picked`, when it names a listed server, chooses it.
void stressRound::retire(channelRec& rec, int server, const std::string& picked) {
  std::lock_guard held(rec.serverMu);
  rec.health->beginDisturbance();
  size_t slot = static_cast<size_t>(std::max(server, 0));
  for (size_t i = 0; i < rec.boxes.size(); ++i) {
    if (rec.boxes[i] != nullptr && rec.boxes[i]->server->address() == picked) slot = i;
  }
  auto next = newBox(rec);
  std::swap(next, rec.boxes[slot]);
  rec.retired.push_back(std::move(next));
  rec.publishLocked();
  std::vector<std::unique_ptr<serverBox>> stopped;
  while (rec.retired.size() > kMaxRetired) {
    stopped.push_back(std::move(rec.retired.front()));
    rec.retired.erase(rec.retired.begin());
  }
  if (!stopped.empty()) {
    // A removed server stopped ends what still drains on it.
    rec.health->beginCut();
    stopped.clear();
    rec.health->endCut();
  }
  rec.health->endDisturbance();
}

// An update that lists the server removed last again, in place of a listed
// one (which keeps running, removed in turn): its address comes back while
// its old connection may still drain a stream.
void stressRound::restore(channelRec& rec, int server) {
  std::lock_guard held(rec.serverMu);
  if (rec.retired.empty()) return;
  rec.health->beginDisturbance();
  std::swap(rec.retired.back(), rec.boxes[std::max(server, 0)]);
  rec.publishLocked();
  rec.health->endDisturbance();
}

// Cuts one connection of a listed server (its newest or its oldest one
// still open), so that a connection cut while another of its address
// drains is one of the outcomes.
void stressRound::cutOne(channelRec& rec, int server, bool newest) {
  std::lock_guard held(rec.serverMu);
  rec.health->beginDisturbance();
  rec.health->beginCut();
  loopbackServer& s = *rec.boxes[std::max(server, 0)]->server;
  const size_t n = s.accepted();
  std::shared_ptr<loopbackSession> chosen;
  for (size_t k = 1; k <= n && chosen == nullptr; ++k) {
    std::shared_ptr<loopbackSession> session = s.awaitSession(newest ? n + 1 - k : k);
    if (session != nullptr && !session->ended()) chosen = std::move(session);
  }
  if (chosen != nullptr) chosen->close();
  rec.health->endCut();
  rec.health->endDisturbance();
}

// The slot of the listed server at `addr`; -1 when none is.
int stressRound::slotOf(channelRec& rec, const std::string& addr) {
  std::lock_guard held(rec.serverMu);
  for (size_t i = 0; i < rec.boxes.size(); ++i) {
    if (rec.boxes[i] != nullptr && rec.boxes[i]->server->address() == addr) return static_cast<int>(i);
  }
  return -1;
}

// Waits up to `limit` until the channel applied every list given to its
// watcher so far and has a backend up.
void stressRound::awaitApplied(channelRec& rec, std::chrono::microseconds limit) {
  const steadyClock::time_point until = steadyClock::now() + limit;
  const size_t target = rec.lists.counts().first;
  for (;;) {
    if (rec.lists.counts().second >= target && rec.health->anyUp()) return;
    if (steadyClock::now() >= until) return;
    std::this_thread::sleep_for(100us);
  }
}

// Waits up to `limit` until each of `conns` is closing, or its drain
// decided to close it (retired with no call left: its close task starts),
// keeping a decided one in shared use, as a send under way does, so that
// its close waits; then passes kDrainDecided, the trap's release point (the
// passing send goes on, and the act waits until it passed the trap's
// resume point: its request's write began), and lets the close go `held`
// later.
void stressRound::awaitDrainDecided(const std::vector<std::shared_ptr<rpc::netAddrConn>>& conns,
                                    std::chrono::microseconds limit, std::chrono::microseconds held) {
  const steadyClock::time_point until = steadyClock::now() + limit;
  std::vector<std::shared_lock<std::shared_mutex>> inUse;
  std::vector<bool> seen(conns.size(), false);
  size_t left = conns.size();
  while (left > 0 && steadyClock::now() < until) {
    for (size_t i = 0; i < conns.size(); ++i) {
      if (seen[i]) continue;
      std::shared_lock use(conns[i]->mu);
      if (!conns[i]->closing && !conns[i]->drained) continue;
      seen[i] = true;
      --left;
      if (!conns[i]->closing) inUse.push_back(std::move(use));
    }
    std::this_thread::yield();
  }
  if (inUse.empty()) return;
  rpc::holdPoint()(kDrainDecided);
  std::this_thread::sleep_for(held);
}

// Each trap's act runs on a thread of its own while the thread at its point
// waits. A thread running a call of one of the round's channels aims the
// act at that channel (a cut then cuts each of its servers); any other
// thread, at the trap's own. A cut waits for the channel to see its server
// go, so the window's use comes after the connection went; a late client
// needs a server a move is stopping.
void stressRound::armTraps() {
  // Channels kept from the other traps: a trap's own, and the quiet one.
  std::set<int> ownChannels;
  for (const trapSpec& t : sc_.traps) {
    if (t.ownChannel) ownChannels.insert(t.channel);
  }
  if (sc_.quietChannel >= 0) ownChannels.insert(sc_.quietChannel);
  for (const trapSpec& t : sc_.traps) {
    std::string what = t.describe();
    holdTraps::aim aim = [this, t, ownChannels, fired = "a trap at \"" + std::string(t.point) + "\" fired: " + what]() {
      std::shared_ptr<channelRec> rec = recs_[t.channel];
      bool onCall = false;
      // A connection's close a focus's cut caused: held for the wait
      // before it fails its calls, so the cut's passing thread looks at
      // the connection first.
      if (t.heldClose) {
        int left = closesToHold_.load();
        while (left > 0 && !closesToHold_.compare_exchange_weak(left, left - 1)) {
        }
        if (left <= 0) return holdTraps::act();
        return holdTraps::act([found = found_, fired, wait = std::chrono::microseconds(t.waitUs)] {
          found->seen(fired);
          std::this_thread::sleep_for(wait + kOutlastSlack);
        });
      }
      if (const rpc::onCallPath* path = rpc::onCallPath::innermost()) {
        for (const auto& r : recs_) {
          if (r->raw != path->call().client.get()) continue;
          rec = r;
          onCall = true;
          break;
        }
      }
      // A channel a trap keeps for its own calls: no other trap acts on
      // them, but a retire at a call's send, which a channel of its own
      // judges as any retire (no cut, no close), and whose aim, a
      // resendable unary call alone on its connection, is found there most.
      const bool anyChannel = t.drainHeldUs > 0;
      if (t.ownChannel ? !onCall || rec->index != t.channel
                       : onCall && ownChannels.contains(rec->index) && !anyChannel) {
        return holdTraps::act();
      }
      if (t.streamsOnly) {
        if (!onCall) return holdTraps::act();
        const rpc::Call& call = rpc::onCallPath::innermost()->call();
        if (call.bidiStream == nullptr || (t.usersOnly && !call.client->isUser(call.client))) {
          return holdTraps::act();
        }
      }
      // The trap's server, where the channel aimed at has it.
      const int server = std::min(t.server, sc_.servers[rec->index] - 1);
      holdTraps::act a;
      switch (t.what) {
        case trapAct::cut:
          a = [this, rec, t, onCall, server] {
            const int from = onCall ? 0 : server;
            const int to = onCall ? sc_.servers[rec->index] - 1 : server;
            if (t.holdsItsCloses) closesToHold_.fetch_add(to - from + 1);
            for (int server = from; server <= to; ++server) {
              const std::string addr = cut(*rec, server);
              if (!addr.empty()) rec->health->awaitDown(addr, std::chrono::microseconds(t.waitUs));
            }
          };
          break;
        case trapAct::move:
          a = [this, rec, t, server] { move(*rec, server, t.variant); };
          break;
        case trapAct::retire:
          if (t.settled) {
            // Only a call the core resends after a lost connection, whose
            // connection serves no other call: retired, it closes at once,
            // and the call's send finds it retired.
            const rpc::Call* call = onCall ? &rpc::onCallPath::innermost()->call() : nullptr;
            if (call == nullptr || call->failFast || call->bidiStream != nullptr || call->methodName != "Plain" ||
                lastPick.empty()) {
              return holdTraps::act();
            }
            std::vector<std::shared_ptr<rpc::netAddrConn>> picked;
            for (std::shared_ptr<rpc::netAddrConn>& nc : dials_->of(rec->raw)) {
              if (nc->addr != lastPick) continue;
              if (nc->active.count() > 0) return holdTraps::act();
              picked.push_back(std::move(nc));
            }
            a = [this, rec, addr = lastPick, picked = std::move(picked), wait = std::chrono::microseconds(t.waitUs),
                 held = std::chrono::microseconds(t.drainHeldUs)] {
              if (slotOf(*rec, addr) < 0) return;
              retire(*rec, 0, addr);
              if (held.count() > 0) {
                awaitDrainDecided(picked, wait, held);
              } else {
                awaitApplied(*rec, wait);
              }
            };
            break;
          }
          // The server just picked on this thread, when it is the channel's.
          a = [this, rec, server, picked = lastPick] { retire(*rec, server, picked); };
          break;
        case trapAct::owner:
          a = [rec, t] { rec->act(t.mode, "trap at " + std::string(t.point)); };
          break;
        case trapAct::cancel:
          a = [this, t] { cancels_.cancel(t.slot, contexts_[t.slot].second); };
          break;
        case trapAct::lateClient: {
          std::string addr = stoppingServer();
          if (addr.empty()) return holdTraps::act();
          a = [this, addr = std::move(addr), follow = std::chrono::microseconds(t.followUs), greets = t.greets] {
            lateClient(addr, follow, greets);
          };
          break;
        }
      }
      return holdTraps::act([found = found_, fired, onCall, a = std::move(a), t] {
        found->seen(fired + (onCall ? " (on its call's channel)" : ""));
        a();
        if (t.outlast) std::this_thread::sleep_for(std::chrono::microseconds(t.waitUs) + kOutlastSlack);
      });
    };
    // A close lets the thread at the point go once it closed the
    // channel's connections: it then waits for that thread's pick.
    (void)traps_.arm({.point = std::string(t.point),
                      .skip = t.skip,
                      .times = t.times,
                      .wait = std::chrono::microseconds(t.waitUs),
                      .what = std::move(what),
                      .releaseAt = !t.releaseAt.empty()        ? std::string(t.releaseAt)
                                   : t.what == trapAct::owner ? "channel waits for its picks"
                                                              : "",
                      .resumeAt = std::string(t.resumeAt),
                      .a = std::move(aim)});
  }
}

std::string stressRound::stoppingServer() {
  for (const auto& rec : recs_) {
    std::lock_guard held(rec->stoppingMu);
    if (!rec->stopping.empty()) return rec->stopping;
  }
  return {};
}

// A client of its own dials the server a move is stopping (with a unary
// call first, where it greets) and opens a stream there while the server's
// teardown waits at the trap; a second stream follows a little later, when
// the teardown has gone on, and then a second client dials: a session
// accepted while the teardown runs. Their outcome is not judged: the server
// may take or refuse them.
void stressRound::lateClient(const std::string& addr, std::chrono::microseconds follow, bool greets) {
  found_->seen("a late client dials a stopping server");
  auto dial = [addr] {
    return std::make_shared<late>(buildChannel({.protocol = "tcp", .addrs = {addr}}),
                                  core::WithTimeout(core::Context::Background(), kLateClientLife));
  };
  auto stream = [this](late& l) {
    std::shared_ptr<rpctypes::Stream> s =
        l.stub.NewStream(l.ctx.first, "/Echo.Talk", rillettest::EchoServiceDesc.Streams[0], {});
    EchoRequest req;
    req.set_text(requestText(behaviour::echo, nextId(), 0));
    const core::Error err = s->SendProto(req);
    found_->seen("a late client's stream: " + (err ? err.Message() : std::string("sent")));
    return s;
  };
  std::shared_ptr<late> l = dial();
  if (greets) {
    EchoResponse resp;
    const core::Error err = echoPlain(l->stub, l->ctx.first, requestText(behaviour::echo, nextId(), 0), resp);
    found_->seen("a late client's greeting: " + (err ? err.Message() : std::string("answered")));
  }
  l->first = stream(*l);
  l->follower = std::thread([l, dial, stream, follow] {
    std::this_thread::sleep_for(kLateSecondStream);
    l->second = stream(*l);
    std::this_thread::sleep_for(follow);
    std::shared_ptr<late> next = dial();
    next->first = stream(*next);
    l->next = std::move(next);  // read once the follower was joined
  });
  std::lock_guard held(mu_);
  lates_.push_back(std::move(l));
}

void stressRound::startPump(const std::shared_ptr<openStream>& os) {
  std::thread pump([this, os] {
    worker w(*this, b_.own());
    w.pump(os);
  });
  std::lock_guard held(mu_);
  pumps_.push_back(std::move(pump));
}

void stressRound::teardown() {
  const size_t own = b_.own();
  {
    busy dropping(b_, own, "the round's end: the streams, timers and owners go");
    std::array<std::shared_ptr<openStream>, kStreams> streams;
    std::vector<core::Timer> timers;
    std::vector<std::shared_ptr<late>> lates;
    {
      std::lock_guard held(mu_);
      streams.swap(streams_);
      timers.swap(timers_);
      lates.swap(lates_);
      unwatch_.clear();
    }
    streams = {};
    timers.clear();
    for (const std::shared_ptr<late>& l : lates) {
      l->follower.join();
      for (late* c : {l.get(), l->next.get()}) {
        if (c == nullptr) continue;
        c->ctx.second();
        c->first.reset();
        c->second.reset();
        c->stub = rpc::Client();
        (void)c->built.cc->Close();
        (void)c->built.watcher->Close();
      }
      l->next.reset();
    }
    lates.clear();
  }
  mark("teardown");
  checkRemovedSessionsEnd();
  mark("removed servers' sessions end");
  {
    busy dropping(b_, own, "the round's end: the owners go");
    for (size_t c = 0; c < recs_.size(); ++c) {
      for (std::atomic<int>& a : recs_[c]->armed) a.store(-1);
      recs_[c]->act(sc_.lastActs[c], "round's end");
    }
    hooks_.reset();
  }
  for (const auto& rec : recs_) {
    busy freeing(b_, own, "the round's end: channel c" + std::to_string(rec->index) + " freed");
    tasks_.awaitFreed(rec->channel);
  }
  {
    busy ending(b_, own, "the round's end: every task of the core ended");
    tasks_.awaitEnded();
  }
  for (const auto& rec : recs_) {
    busy stopping(b_, own, "the round's end: the servers of c" + std::to_string(rec->index) + " stop");
    std::lock_guard held(rec->serverMu);
    rec->boxes.clear();
    rec->retired.clear();
    (void)rec->watcher->Close();
  }
}

// Each channel's state as the watchdog finds it. The channel's lock is
// only tried: a hang may hold it.
std::string stressRound::diagnose() {
  std::ostringstream out;
  for (const auto& rec : recs_) {
    out << "c" << rec->index << ": ";
    // Its holders: the users' count, while a user is left, and each task.
    const long holders = rec->channel.use_count();
    const std::shared_ptr<rpc::ClientConn> ch = rec->channel.lock();
    if (ch == nullptr) {
      out << "freed\n";
      continue;
    }
    bool ownerHeld = false;
    {
      std::lock_guard held(rec->ownerMu);
      ownerHeld = rec->owner != nullptr;
    }
    out << (ch->closing.load() ? "closing" : "open") << ", the owner's handle " << (ownerHeld ? "held" : "let go")
        << ", " << holders << " holder(s), " << ch->active.load() << " pick(s) held";
    std::unique_lock held(ch->mu, std::try_to_lock);
    if (held.owns_lock()) {
      out << (ch->addrUpdaterRunning ? ", the address updater runs" : ", the address updater has ended");
    } else {
      out << ", its lock is held";
    }
    out << "\n";
  }
  return out.str();
}

std::vector<std::string> stressRound::run() {
  b_.setDiagnosis([this] { return diagnose(); });
  marked_ = steadyClock::now();
  // The statistics start afresh, as in a new process: the round's first
  // calls make their keys' nodes and first series (the statistics hook,
  // under the call's lock) while its views read them. No channel or server
  // of an earlier round is left to be listed.
  if (rpc::statsMgr() != nullptr) rpc::statsMgr()->Reset();
  // The kept connection first: its check is due a second after its call.
  if (sc_.kept) kept_ = std::thread([this] { keepConnection(); });
  start();
  armTraps();
  armAimedTraps();
  mark("start");
  if (sc_.viewPauseUs > 0) viewer_ = std::thread([this] { viewPages(std::chrono::microseconds(sc_.viewPauseUs)); });
  if (sc_.focus.has_value()) focus_ = std::thread([this] { runDrainFocus(*sc_.focus); });
  std::vector<std::thread> threads;
  for (size_t t = 0; t < sc_.threads.size(); ++t) {
    threads.emplace_back([this, t] {
      {
        worker w(*this, t);
        w.run(sc_.threads[t]);
      }
      b_.finish(t);
    });
  }
  bool ended = false;
  while (!b_.awaitSettled(ended)) {
    mark(ended ? "steps after the round's end" : "steps");
    // Every thread left waits on something only the round's end ends: a
    // stalled or silent handler, a stream with nothing to read.
    checkHandlersEnded();
    mark("handlers' end awaited");
    busy ending(b_, b_.own(), "the round's end: contexts cancelled, gates opened");
    endRound();
    ended = true;
  }
  for (std::thread& t : threads) t.join();
  mark(ended ? "steps after the round's end" : "steps");
  if (!ended) {
    checkHandlersEnded();
    mark("handlers' end awaited");
    busy ending(b_, b_.own(), "the round's end: contexts cancelled, gates opened");
    endRound();
  }
  {
    busy reading(b_, b_.own(), "the round's end: the flow-controlled streams' readers end");
    std::vector<std::thread> pumps;
    {
      std::lock_guard held(mu_);
      pumps.swap(pumps_);
    }
    for (std::thread& t : pumps) t.join();
    if (focus_.joinable()) focus_.join();
  }
  mark("readers and the drain focus joined");
  if (kept_.joinable()) {
    kept_.join();
    mark("the kept connection's health check awaited");
  }
  checkServedByListed();
  checkHandledOnce();
  {
    busy disarming(b_, b_.own(), "the round's end: the traps' acts end");
    traps_.disarm();
  }
  mark("traps disarmed");
  teardown();
  endViews();
  mark("teardown");
  b_.setDiagnosis(nullptr);
  std::lock_guard held(found_->mu);
  if (std::getenv("PRENDIX_STRESS_VERBOSE") != nullptr) {
    for (const auto& [outcome, n] : found_->outcomes) std::printf("  %5d  %s\n", n, outcome.c_str());
  }
  return found_->list;
}
}  // namespace rillet::stresstest
