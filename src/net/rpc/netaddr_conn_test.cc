// Backend connections attached to a test channel without dialing: the
// active-call map, draining, closing and what the calls and the channel see.
#include "net/rpc/netaddr_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <thread>

#include "core/fake_clock.h"
#include "core/signal.h"
#include "core/waiter_blocked.h"
#include "net/rpc/call.h"
#include "net/rpc/call_queues.h"
#include "net/rpc/conn.h"
#include "net/rpc/exec_trace.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/frame_test_support.h"
#include "net/rpc/holds.h"
#include "net/rpc/live_objects.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/tasks.h"
#include "util/status/classify.h"
#include "util/status/status.h"

namespace rpc {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Call> callWithID(uint64_t id) {
  auto call = std::unique_ptr<Call>(new Call(Call::ForClient(nullptr, core::Context::Background())));
  call->id = id;
  call->eventQueue = std::make_unique<eventQueue>();
  return call;
}

// Fails every call of `m` with a bare error event; how many it took.
size_t failAllWithAnError(activeMap& m) {
  return m.failAll([] {
    clientEvent ev;
    ev.kind = evError;
    return ev;
  });
}

core::Error rpcError(rpcstatus::Code code, std::string_view msg) { return rpcstatus::New(code, msg).Err(); }

struct backendFixture {
  backendFixture() {
    cc = rillet::newTestChannel({.target = "backend.test:80", .balancer = balancer});
    nc = rillet::attachBackend(*cc, "a");
  }
  ~backendFixture() { clientConnProfile().Remove(cc.get()); }

  bool closed() {
    std::shared_lock held(nc->mu);
    return nc->closing;
  }

  std::shared_ptr<rillet::recordingBalancer> balancer = std::make_shared<rillet::recordingBalancer>();
  std::shared_ptr<ClientConn> cc;
  std::shared_ptr<netAddrConn> nc;
  // Holds the tasks the connections and the channel start; dropped before
  // the channel goes.
  rillet::taskQueue tasks;
};

TEST(ActiveMapTest, ShardsAndCount) {
  EXPECT_EQ(activeMap::shardOf(5), activeMap::shardOf(106));
  EXPECT_NE(activeMap::shardOf(5), activeMap::shardOf(105));
  activeMap m;
  auto a = callWithID(5), b = callWithID(106), c = callWithID(7);
  m.add(5, a.get());
  m.add(106, b.get());
  m.add(7, c.get());
  m.add(7, c.get());  // already there: not counted again
  EXPECT_EQ(m.count(), 3);
  EXPECT_EQ(m.lookup(5), a->self);
  EXPECT_EQ(m.lookup(106), b->self);
  EXPECT_EQ(m.lookup(8), nullptr);
  EXPECT_FALSE(m.remove(5, b.get()));  // maps to another call
  EXPECT_EQ(m.lookup(5), a->self);
  EXPECT_TRUE(m.remove(106, b.get()));
  EXPECT_FALSE(m.remove(106, b.get()));
  EXPECT_EQ(m.count(), 2);
  EXPECT_EQ(failAllWithAnError(m), 2u);
  EXPECT_EQ(a->eventQueue->unreadForTest(), 1u);
  EXPECT_EQ(b->eventQueue->unreadForTest(), 0u);
  EXPECT_EQ(c->eventQueue->unreadForTest(), 1u);
  EXPECT_EQ(m.count(), 0);
  EXPECT_EQ(m.lookup(5), nullptr);
}

// Calls that ended while still listed (their owners never removed them):
// the map reaches them only through their shares, so neither a delivery nor
// a close touches them; each entry goes, and the count with it.
TEST(ActiveMapTest, AnEntryWhoseCallEndedReachesNothing) {
  activeMap m;
  auto kept = callWithID(3), delivered = callWithID(104), failed = callWithID(5);
  m.add(3, kept.get());
  m.add(104, delivered.get());  // the shard of 3
  m.add(5, failed.get());
  delivered.reset();
  failed.reset();
  clientEvent response;
  response.kind = evMessage;
  EXPECT_FALSE(m.deliver(104, response));
  EXPECT_EQ(m.lookup(104), nullptr);
  EXPECT_EQ(m.count(), 2);
  EXPECT_EQ(failAllWithAnError(m), 2u);
  EXPECT_EQ(m.count(), 0);
  ASSERT_EQ(kept->eventQueue->unreadForTest(), 1u);
  EXPECT_EQ(kept->eventQueue->pop().kind, evError);
}

// A close pushing into a call (parked inside the push, under the entry's
// shard lock) while the call's owner lets it go without removing it: the
// call's end waits for that push alone, then both return.
TEST(ActiveMapTest, ConcurrentEndOfACallWaitsForAPushInProgress) {
  activeMap m;
  auto call = callWithID(7);
  m.add(7, call.get());
  core::Signal parked, gate;
  auto hold = execTraceLog().ScopedReplace(
      [parked, gate](const core::Context&, std::string_view category, std::string_view) {
        if (category != "eventQueue.push") return;
        parked.Close();
        gate.Wait();
      });
  std::thread closing([&] {
    EXPECT_EQ(m.failAll([] {
      clientEvent ev;
      ev.kind = evError;
      return ev;
    }),
              1u);
  });
  parked.Wait();
  std::atomic<bool> ended{false};
  core::WaiterBlocked blocked(core::WaiterBlocked::OneTask{});
  std::thread owner([&] {
    blocked.OnlyThisTask();
    call.reset();
    ended = true;
    blocked.Returned();
  });
  blocked.Await();
  EXPECT_FALSE(ended.load()) << "the call ended under the push";
  gate.Close();
  owner.join();
  closing.join();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(m.count(), 0);
}

// A drained connection (its address left the channel) closes with the
// retired status while its channel is open, and with the channel's closing
// status once the channel closes (whose close drains every connection). A
// close given no status answers the same: the connection went out of use for
// no failure of its own.
TEST(NetAddrConnTest, DrainingWithoutCallsClosesAtOnce) {
  {
    auto [retired, found] = ::status::FromError(statusRetired());
    ASSERT_TRUE(found && retired);
    EXPECT_EQ(retired->code(), rpcstatus::Unreachable);
    EXPECT_EQ(retired->msg(), "backend connection retired");
    EXPECT_EQ(&statusRetired(), &statusRetired());
    EXPECT_TRUE(rpcstatus::IsTemporaryError(statusRetired()));
  }
  const struct {
    const char* name;
    bool channelClosing;
    bool drained;  // else closed with no status
    const core::Error& want;
  } rows[] = {
      {"drained, channel open", false, true, statusRetired()},
      {"drained, channel closing", true, true, statusClosing()},
      {"closed with no status, channel open", false, false, statusRetired()},
      {"closed with no status, channel closing", true, false, statusClosing()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    backendFixture f;
    f.cc->closing.store(r.channelClosing);
    if (r.drained) {
      f.nc->drain();
      EXPECT_EQ(f.tasks.started(), 1u);
      f.tasks.runAll();
      EXPECT_EQ(f.nc->st, r.want) << f.nc->st.Message();
    } else {
      f.nc->close(core::Error());
      EXPECT_FALSE(f.nc->st);
    }
    EXPECT_TRUE(f.closed());
    const core::Error answered = f.nc->rLock();
    EXPECT_EQ(answered, r.want) << answered.Message();
    EXPECT_FALSE(netAddrConnProfile().Contains(f.nc.get()));
    if (r.drained && !r.channelClosing) {
      EXPECT_EQ(f.tasks.started(), 1u);
      // A draining connection does not redial.
      EXPECT_FALSE(rillet::infoOf(*f.cc, "a")->mayRedial);
    }
    f.cc->closing.store(false);
  }
}

TEST(NetAddrConnTest, ConcurrentRemovalsCloseADrainingConnectionOnce) {
  for (int round = 0; round < 20; ++round) {
    backendFixture f;
    auto a = callWithID(1), b = callWithID(2);
    f.nc->active.add(a->id, a.get());
    f.nc->active.add(b->id, b.get());
    f.nc->drain();
    EXPECT_FALSE(f.closed());
    std::latch go(2);
    auto remove = [&](Call* c) {
      go.arrive_and_wait();
      EXPECT_TRUE(f.nc->removeCall(c));
    };
    std::thread t1(remove, a.get()), t2(remove, b.get());
    t1.join();
    t2.join();
    EXPECT_EQ(f.tasks.started(), 1u);
    f.tasks.runAll();
    EXPECT_TRUE(f.closed());
    EXPECT_EQ(f.nc->st, statusRetired()) << f.nc->st.Message();
    EXPECT_EQ(f.tasks.started(), 1u);
    EXPECT_EQ(a->eventQueue->unreadForTest(), 0u);
  }
}

TEST(NetAddrConnTest, RemoveCallOfAnotherCallWithTheSameID) {
  backendFixture f;
  auto a = callWithID(5), impostor = callWithID(5);
  f.nc->active.add(5, a.get());
  EXPECT_FALSE(f.nc->removeCall(impostor.get()));
  EXPECT_EQ(f.nc->ActiveCount(), 1);
  EXPECT_TRUE(f.nc->removeCall(a.get()));
  EXPECT_EQ(f.nc->ActiveCount(), 0);
}

TEST(NetAddrConnTest, CloseFailsCallsAndDecidesTheRedial) {
  struct row {
    const char* name;
    core::Error status;
    bool draining;
    bool wantMayRedial;
  };
  const row rows[] = {
      {"unreachable", rpcError(rpcstatus::Unreachable, "gone"), false, true},
      {"client error", rpcError(rpcstatus::ClientError, "bad"), false, false},
      {"unreachable while draining", rpcError(rpcstatus::Unreachable, "gone"), true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    backendFixture f;
    std::vector<std::unique_ptr<Call>> calls;
    for (uint64_t id : {3, 104, 9}) {
      calls.push_back(callWithID(id));
      f.nc->active.add(id, calls.back().get());
    }
    if (r.draining) {
      ASSERT_TRUE(f.nc->lock());
      f.nc->draining = true;
      f.nc->drained = true;  // no close of its own
      f.nc->unlock();
    }
    f.cc->up(f.nc.get());
    f.nc->close(r.status);
    f.nc->close(rpcError(rpcstatus::ServerError, "second"));  // the first status stays
    EXPECT_EQ(f.nc->st, r.status);
    EXPECT_EQ(f.nc->ActiveCount(), 0);
    auto info = rillet::infoOf(*f.cc, "a");
    EXPECT_EQ(info->nc, nullptr);
    EXPECT_EQ(info->mayRedial, r.wantMayRedial);
    // The redial is a task of its own, asked for exactly when it may redial.
    EXPECT_EQ(f.tasks.size(), r.wantMayRedial ? 1u : 0u);
    EXPECT_EQ(f.balancer->take(), (std::vector<std::string>{"Up a", "Down a"}));
    for (const auto& c : calls) {
      ASSERT_EQ(c->eventQueue->unreadForTest(), 1u);
      clientEvent ev = c->eventQueue->pop();
      EXPECT_EQ(ev.kind, evError);
      EXPECT_EQ(ev.nc, f.nc.get());
      EXPECT_EQ(ev.err, r.status);
      ASSERT_TRUE(ev.status.has_value());
      EXPECT_EQ(ev.status->Err().Message(), r.status.Message());
    }
  }
}

// A close parked just before it fails its calls while the owner of one of
// them removes it and frees it: the removal succeeds, the close never
// reaches the freed call and fails the one still registered.
TEST(NetAddrConnTest, ConcurrentCloseNeverReachesACallItsOwnerRemoved) {
  backendFixture f;
  auto kept = callWithID(3), freed = callWithID(104);
  f.nc->active.add(3, kept.get());
  f.nc->active.add(104, freed.get());
  core::Signal parked, gate;
  auto hold = holdPoint().ScopedReplace([parked, gate](std::string_view point) {
    if (point != "backend connection fails its calls") return;
    parked.Close();
    gate.Wait();
  });
  std::thread closing([&] { f.nc->close(rpcError(rpcstatus::Unreachable, "gone")); });
  parked.Wait();
  EXPECT_TRUE(f.nc->removeCall(freed.get()));
  freed.reset();
  gate.Close();
  closing.join();
  ASSERT_EQ(kept->eventQueue->unreadForTest(), 1u);
  EXPECT_EQ(kept->eventQueue->pop().kind, evError);
  EXPECT_EQ(f.nc->ActiveCount(), 0);
}

// Address "a" retired (its first connection draining), then named again
// and perhaps retired again: a connection's close takes out only its own
// entry of the channel's draining connections, and disconnects the address
// only when it is the current one.
TEST(NetAddrConnTest, CloseTakesOutOnlyItsOwnDrainingEntry) {
  struct row {
    const char* name;
    bool retireAgain;    // the second connection drains too
    bool closeTheFirst;  // else the second closes
    std::vector<int> wantDraining;  // of the two connections, by index
    int wantCurrent;                // -1: none
  };
  const row rows[] = {
      {"the draining one closes, its replacement current", false, true, {}, 1},
      {"the current one closes while the first drains", false, false, {0}, -1},
      {"the first closes while the second drains too", true, true, {1}, -1},
      {"the second closes while the first drains too", true, false, {0}, -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    backendFixture f;
    std::shared_ptr<netAddrConn> conns[2];
    conns[0] = f.nc;
    f.cc->retire("a");
    conns[1] = rillet::attachBackend(*f.cc, "a");
    if (r.retireAgain) f.cc->retire("a");
    conns[r.closeTheFirst ? 0 : 1]->close(rpcError(rpcstatus::Unreachable, "gone"));
    EXPECT_EQ(rillet::infoOf(*f.cc, "a")->nc, r.wantCurrent < 0 ? nullptr : conns[r.wantCurrent]);
    std::vector<int> draining;
    {
      std::lock_guard held(f.cc->mu);
      for (int i = 0; i < 2; ++i) {
        auto it = f.cc->draining->find(conns[i].get());
        if (it != f.cc->draining->end() && it->second == conns[i]) draining.push_back(i);
      }
      EXPECT_EQ(f.cc->draining->size(), draining.size());
    }
    EXPECT_EQ(draining, r.wantDraining);
  }
}

// A peer that has been silent since the checker started.
class silentPeer final : public healthCheckable {
 public:
  explicit silentPeer(core::Time since) : since_(since) {}
  healthState healthCheckState() override { return {since_, since_}; }
  void sendHealthCheck(int32_t) override {}
  std::string String() const override { return "silent"; }

 private:
  const core::Time since_;
};

// The checker's status replaces the one the connection is closed with, but
// not on a closing channel, whose calls end with its closing status.
TEST(NetAddrConnTest, HealthCheckerStatusReplacesTheGivenOne) {
  for (const bool channelClosing : {false, true}) {
    SCOPED_TRACE(channelClosing ? "closing channel" : "open channel");
    core::FakeClock clock;
    backendFixture f;
    frametest::wire w = frametest::wirePair();
    std::shared_ptr<conn> c(std::move(w.c));
    silentPeer peer(clock.Get());
    c->healthChecker.Start(&peer, {});
    clock.Advance(61s);
    std::optional<::status::Status> timedOut = c->healthChecker.Status();
    ASSERT_TRUE(timedOut.has_value());
    ASSERT_TRUE(f.nc->lock());
    f.nc->conn = c;
    f.nc->unlock();
    const core::Error given = channelClosing ? statusClosing() : rpcError(rpcstatus::Unreachable, "EOF");
    f.cc->closing.store(channelClosing);
    f.nc->close(given);
    EXPECT_EQ(f.nc->st.Message(), channelClosing ? given.Message() : timedOut->Err().Message());
    EXPECT_EQ(f.nc->conn, nullptr);
    f.cc->closing.store(false);
  }
}

TEST(NetAddrConnTest, DuckAndStrings) {
  backendFixture f;
  EXPECT_TRUE(f.nc->duck(true));
  EXPECT_FALSE(f.nc->duck(true));
  EXPECT_TRUE(f.nc->duck(false));
  EXPECT_EQ(f.nc->String(), "rpc.netAddrConn(a, backend.test:80)");
  f.nc->addr = "backend.test:80";
  EXPECT_EQ(f.nc->String(), "rpc.netAddrConn(backend.test:80)");
  f.nc->addr = "a";
  EXPECT_EQ(String(static_cast<const netAddrConn*>(nullptr)), "<nil rpc.netAddrConn>");
  EXPECT_TRUE(netAddrConnProfile().Contains(f.nc.get()));
  f.nc->close(rpcError(rpcstatus::Unreachable, "gone"));
  EXPECT_FALSE(f.nc->duck(true));  // closed: nothing changes
}

TEST(NetAddrConnTest, ListenReadsTheWireConnectionsSocket) {
  backendFixture f;
  EXPECT_FALSE(f.nc->Listen().has_value());

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  core::Result<std::unique_ptr<netSocket>> dialled =
      netDial(core::Context::Background(), "tcp", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  ASSERT_TRUE(dialled.ok()) << dialled.error().Message();
  // Every process may choose this algorithm, so its name is known exactly.
  EXPECT_FALSE((*dialled)->Control(
      [](int fd) { EXPECT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, "reno", 4), 0); }));
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  auto c = std::make_shared<conn>();
  c->fd = std::move(dialled.value());
  f.nc->conn = c;
  std::optional<rpcstats::TCPInfo> info = f.nc->Listen();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->State, 1);  // established
  EXPECT_EQ(info->Congestion, "reno");
  f.nc->conn = nullptr;
  ::close(accepted);
}

}  // namespace
}  // namespace rpc
