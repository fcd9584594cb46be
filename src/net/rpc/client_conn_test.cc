// The channel's per-address state machine driven directly on channels and
// backend connections made without dialing: what the balancer is told, the
// channel's health, picks and their count, and the redial bookkeeping.
#include "net/rpc/client_conn.h"

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/fake_clock.h"
#include "core/format.h"
#include "net/rpc/call.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/frame_test_support.h"
#include "net/rpc/goaway.pb.h"
#include "net/rpc/holds.h"
#include "net/rpc/live_objects.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstats/rpcstats.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/testpoints/testpoints.h"
#include "production/dependency/rpc/outboundacl/proxied/proxied.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/tasks.h"
#include "util/status/status.h"

namespace rpc {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

// A step on address "a" of the channel.
enum class step { up, lame, unlame, disconnect, reattach, upStale, retire, nameAgain };

struct channelFixture {
  explicit channelFixture(bool lameducker, bool ignoreLameduck = false) {
    if (lameducker) {
      balancer = std::make_shared<rillet::recordingLameduckBalancer>();
    } else {
      balancer = std::make_shared<rillet::recordingBalancer>();
    }
    cc = rillet::newTestChannel({.target = "backend.test:80", .ignoreLameduck = ignoreLameduck,
                                 .balancer = balancer, .trace = trace});
  }
  ~channelFixture() { clientConnProfile().Remove(cc.get()); }

  void run(step s) {
    switch (s) {
      case step::up: cc->up(nc.get()); break;
      case step::lame: cc->duck(nc.get(), true); break;
      case step::unlame: cc->duck(nc.get(), false); break;
      case step::disconnect: {
        ASSERT_TRUE(cc->lock());
        cc->disconnect(*(*cc->infos)["a"], true);
        cc->unlock();
        break;
      }
      case step::reattach: old = std::exchange(nc, rillet::attachBackend(*cc, "a")); break;
      case step::upStale: cc->up(old.get()); break;
      case step::retire: cc->retire("a"); break;
      case step::nameAgain: old = std::exchange(nc, cc->netAddrConn("a").first); break;
    }
  }

  const std::shared_ptr<rillet::recordingTrace> trace = std::make_shared<rillet::recordingTrace>();
  std::shared_ptr<rillet::recordingBalancer> balancer;
  std::shared_ptr<ClientConn> cc;
  std::shared_ptr<netAddrConn> nc, old;
  // Holds the redial tasks of disconnects, unrun; dropped before the channel
  // goes.
  rillet::taskQueue tasks;
};

TEST(ClientConnTest, BalancerSeesUpDownAndLameDuck) {
  struct row {
    const char* name;
    bool lameducker;
    bool ignoreLameduck;
    std::vector<step> steps;
    Events want;
  };
  using enum step;
  const row rows[] = {
      {"plain balancer", false, false, {up, lame, unlame, disconnect, reattach, up},
       {"Up a", "Down a", "Up a", "Down a", "Up a"}},
      {"lame duck in and out", true, false, {up, lame, unlame}, {"Up a", "EnterLameduck a", "ExitLameduck a"}},
      {"real disconnect and reconnect", true, false, {up, disconnect, reattach, up}, {"Up a", "Down a", "Up a"}},
      {"lame duck, then disconnected", true, false, {up, lame, disconnect, reattach, up},
       {"Up a", "EnterLameduck a", "ExitLameduck a"}},
      {"ignoring lame duck", true, true, {up, lame, unlame, lame}, {"Up a"}},
      {"already up", true, false, {up, up}, {"Up a"}},
      {"not the current connection", false, false, {up, disconnect, reattach, upStale}, {"Up a", "Down a"}},
      {"lame duck twice", true, false, {up, lame, lame}, {"Up a", "EnterLameduck a"}},
      // The balancer keeps no address the channel retired, lame or not.
      {"retired", true, false, {up, retire, nameAgain, up}, {"Up a", "Down a", "Up a"}},
      {"lame duck, then retired and named again", true, false, {up, lame, retire, nameAgain, up},
       {"Up a", "EnterLameduck a", "ExitLameduck a", "Down a", "Up a"}},
      {"lame duck, then disconnected and retired", true, false, {up, lame, disconnect, retire},
       {"Up a", "EnterLameduck a", "ExitLameduck a", "Down a"}},
  };
  InitRpc();  // the connection status records of an address named again
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    channelFixture f(r.lameducker, r.ignoreLameduck);
    std::vector<std::string> seen;
    auto observe = testpoints::LameDuck().ScopedReplace([&](const void* channel, std::string_view addr, bool lame) {
      EXPECT_EQ(channel, f.cc.get());
      seen.push_back(core::Sprintf("%s %t", addr, lame));
    });
    f.nc = rillet::attachBackend(*f.cc, "a");
    for (step s : r.steps) f.run(s);
    EXPECT_EQ(f.balancer->take(), r.want);
    // The test point sees every change of the flag (a repeated one is none).
    std::vector<std::string> wantSeen;
    bool was = false;
    for (step s : r.steps) {
      if (s == disconnect) was = false;
      if ((s == lame || s == unlame) && was != (s == lame)) {
        was = s == lame;
        wantSeen.push_back(core::Sprintf("a %t", was));
      }
    }
    EXPECT_EQ(seen, wantSeen);
  }
}

TEST(ClientConnTest, TraceLines) {
  channelFixture f(true);
  f.nc = rillet::attachBackend(*f.cc, "a");
  for (step s : {step::up, step::lame, step::unlame, step::disconnect}) f.run(s);
  const void* p = f.nc.get();
  EXPECT_EQ(f.trace->take(), (Events{
                                core::Sprintf("nc=%p a is up (1 up, 1 avail)", p),
                                core::Sprintf("nc=%p a in lame-duck mode (1 up, 0 avail)", p),
                                core::Sprintf("nc=%p a no longer in lame-duck mode (1 up, 1 avail)", p),
                                core::Sprintf("nc=%p a is down (0 up, 0 avail)", p),
                            }));
}

TEST(ClientConnTest, Health) {
  struct row {
    const char* name;
    bool ignoreLameduck;
    std::vector<step> steps;
    const core::Error* want;  // null: healthy
    int notifications;
  };
  using enum step;
  const row rows[] = {
      {"nothing up", false, {}, nullptr, 0},
      {"up", false, {up}, nullptr, 1},
      {"all lame duck", false, {up, lame}, &statusLameduck(), 2},
      {"lame duck ignored", true, {up, lame}, nullptr, 1},
      {"down again", false, {up, disconnect}, &statusNoConnections(), 2},
      {"lame duck then down", false, {up, lame, disconnect}, &statusNoConnections(), 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    channelFixture f(true, r.ignoreLameduck);
    f.cc->setHealth();  // the starting value: no connections
    auto queue = std::make_shared<health::Queue>(16);
    auto stop = f.cc->HealthWatcher().Watch(queue);
    f.nc = rillet::attachBackend(*f.cc, "a");
    for (step s : r.steps) f.run(s);
    const core::Error want = r.want != nullptr ? *r.want : statusNoConnections();
    if (r.want == nullptr && !r.steps.empty()) {
      EXPECT_FALSE(f.cc->HealthWatcher().Err());
    } else {
      EXPECT_EQ(f.cc->HealthWatcher().Err(), want);
    }
    int n = 0;
    while (queue->TryReceive().has_value()) ++n;
    EXPECT_EQ(n, r.notifications);
    stop();
  }
}

std::unique_ptr<Call> clientCall(ClientConn* cc, uint64_t id = 1) {
  auto call = std::unique_ptr<Call>(new Call(Call::ForClient(cc, core::Context::Background())));
  call->id = id;
  return call;
}

TEST(ClientConnTest, WaitAndGetWithAConcurrentUp) {
  channelFixture f(false);
  f.balancer->setPick("a");
  f.nc = rillet::attachBackend(*f.cc, "a");

  // Nothing up: a fail-fast call fails at once; a cancelled one gets its
  // cancellation status.
  auto failFast = clientCall(f.cc.get());
  failFast->failFast = true;
  EXPECT_EQ(f.cc->get(failFast.get()).second, statusNoConnections());
  auto cancelled = clientCall(f.cc.get());
  cancelled->cancelStatus.store(
      std::make_shared<const ::status::Status>(rpcstatus::New(rpcstatus::Canceled, "gone")));
  EXPECT_TRUE(rpcstatus::IsCode(f.cc->get(cancelled.get()).second, rpcstatus::Canceled));
  EXPECT_EQ(f.cc->active.load(), 0);

  // A call that is not fail-fast waits until another task brings the
  // address up.
  auto waiting = clientCall(f.cc.get());
  std::pair<netAddr, core::Error> got;
  std::latch started(1);
  std::thread caller([&] {
    started.count_down();
    got = f.cc->get(waiting.get());
  });
  started.wait();
  f.cc->up(f.nc.get());
  caller.join();
  EXPECT_EQ(got.first, "a");
  EXPECT_FALSE(got.second);
  EXPECT_EQ(f.cc->active.load(), 1);
  f.cc->put(got.first, waiting.get());
  EXPECT_EQ(f.cc->active.load(), 0);
  EXPECT_EQ(f.balancer->take(), (Events{"Up a", "Get", "Put a"}));

  // A balancer error: an RPC status of code UnknownError, the pick not
  // counted.
  f.balancer->setPick("", core::New("no backend"));
  const core::Error err = f.cc->get(waiting.get()).second;
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::UnknownError)) << err.Message();
  EXPECT_EQ(f.cc->active.load(), 0);

  // Closing: statusClosing for every caller.
  {
    std::lock_guard held(f.cc->mu);
    f.cc->closing.store(true);
  }
  EXPECT_EQ(f.cc->get(waiting.get()).second, statusClosing());
  EXPECT_EQ(f.cc->get(nullptr).second, statusClosing());
  EXPECT_FALSE(f.cc->lock());
}

// A balancer that closes its channel from inside its own Get or Put, on the
// call's path, and records that call once the close returned there.
class closingFromInside final : public rillet::recordingBalancer {
 public:
  enum class where { get, put };
  explicit closingFromInside(where at) : at_(at) {}

  std::pair<std::string, core::Error> Get(Call* call) override {
    if (at_ == where::get) (void)cc->Close();
    return recordingBalancer::Get(call);
  }
  void Put(const netAddr& addr, Call* call) override {
    if (at_ == where::put) (void)cc->Close();
    recordingBalancer::Put(addr, call);
  }

  ClientConn* cc = nullptr;  // set before the first call

 private:
  const where at_;
};

// The close lets the balancer go, and the channel held the only reference:
// the Get or Put it runs inside keeps the balancer by a reference of its own
// until it returns, and then lets it go.
TEST(ClientConnTest, CloseInsideTheBalancersGetOrPutLetsItGoOnceItReturns) {
  for (const closingFromInside::where at : {closingFromInside::where::get, closingFromInside::where::put}) {
    const bool inGet = at == closingFromInside::where::get;
    SCOPED_TRACE(inGet ? "Close inside Get" : "Close inside Put");
    auto balancer = std::make_shared<closingFromInside>(at);
    const std::weak_ptr<closingFromInside> lent = balancer;
    std::shared_ptr<ClientConn> cc = rillet::newTestChannel({.balancer = balancer});
    balancer->cc = cc.get();
    balancer->setPick("a");
    balancer.reset();
    std::shared_ptr<netAddrConn> nc = rillet::attachBackend(*cc, "a");
    cc->up(nc.get());
    auto call = clientCall(cc.get());
    {
      const onCallPath path(*call);
      auto [address, err] = cc->get(call.get());
      if (inGet) {
        EXPECT_EQ(err, statusClosing());
      } else {
        ASSERT_FALSE(err) << err.Message();
        cc->put(address, call.get());
      }
    }
    EXPECT_TRUE(cc->closing.load());
    EXPECT_EQ(cc->active.load(), 0);
    EXPECT_TRUE(lent.expired()) << "the close kept the balancer";
    call.reset();
  }
}

TEST(ClientConnTest, NegativeActiveCountIsLoggedAndIgnored) {
  channelFixture f(false);
  f.balancer->setPick("a");
  f.nc = rillet::attachBackend(*f.cc, "a");
  f.cc->up(f.nc.get());
  frametest::capturedErrors().Take();
  f.cc->decActive();
  const Events errors = frametest::capturedErrors().Take();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], core::Sprintf("BUG: active is negative: -1, conn: %#v", *f.cc));
  f.cc->active.store(0);
  auto call = clientCall(f.cc.get());
  auto [addr, err] = f.cc->get(call.get());
  EXPECT_EQ(addr, "a");
  EXPECT_FALSE(err);
  f.cc->put(addr, call.get());
  EXPECT_EQ(f.cc->active.load(), 0);
  EXPECT_TRUE(frametest::capturedErrors().Take().empty());
}

TEST(ClientConnTest, DisconnectResetsRetriesOfOldConnections) {
  struct row {
    const char* name;
    core::Duration age;
    bool mayRedial;
    int64_t wantRetries;
  };
  const row rows[] = {
      {"due 311 s ago", 311s, true, 0},
      {"due 10 s ago", 10s, true, 3},
      {"may not redial", 10s, false, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    core::FakeClock clock;
    channelFixture f(false);
    for (int i = 0; i < 3; ++i) f.nc = rillet::attachBackend(*f.cc, "a");
    clock.Advance(r.age);
    ASSERT_TRUE(f.cc->lock());
    netAddrInfo& info = *(*f.cc->infos)["a"];
    f.cc->disconnect(info, r.mayRedial);
    EXPECT_EQ(info.retries, r.wantRetries);
    EXPECT_EQ(info.nc, nullptr);
    EXPECT_EQ(info.mayRedial, r.mayRedial);
    // A second disconnect has no connection to clear.
    frametest::capturedErrors().Take();
    f.cc->disconnect(info, r.mayRedial);
    EXPECT_EQ(frametest::capturedErrors().Take(), Events{"rpc.netAddrInfo: BUG: no connection set"});
    f.cc->unlock();
  }
}

// An address named again after its retirement is dialled at once: its
// earlier failures' backoff is gone whether the retirement found its
// connection or only a redial asked for after a failure.
TEST(ClientConnTest, AddressNamedAgainAfterItsRetirementDialsAtOnce) {
  InitRpc();  // the connection status records
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "retired with its connection" : "retired with a redial asked for");
    core::FakeClock clock;
    channelFixture f(false);
    for (int i = 0; i < 3; ++i) f.nc = rillet::attachBackend(*f.cc, "a");  // the third attempt
    if (!connected) f.run(step::disconnect);
    f.cc->retire("a");
    auto [nc, ok] = f.cc->netAddrConn("a");
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(nc->delay, 0s);
    EXPECT_EQ(rillet::infoOf(*f.cc, "a")->retries, 1);
  }
}

// What a pick or a redial finds of an address: a connection only for a
// listed one, made when it has none; nothing, and no info, for another. A
// retired address whose connection drains keeps its info until it closes;
// one with no connection left is forgotten at once.
TEST(ClientConnTest, OnlyAListedAddressGetsAConnectionFromAPickOrARedial) {
  InitRpc();  // the connection status records
  struct row {
    const char* name;
    std::function<void(channelFixture&)> steps;
    bool wantConnection;  // "a" has one afterwards
    bool wantInfo = true;  // the channel keeps an info of "a"
  };
  auto lose = [](channelFixture& f) {
    ASSERT_TRUE(f.cc->lock());
    f.cc->disconnect(*(*f.cc->infos)["a"], true);
    f.cc->unlock();
  };
  const row rows[] = {
      {"a lost connection's redial", [&](channelFixture& f) {
         lose(f);
         f.tasks.runNext();
       }, true},
      {"a redial asked for before the address was retired", [&](channelFixture& f) {
         lose(f);
         f.cc->retire("a");
         f.tasks.runNext();
       }, false, false},
      {"a pick of a retired address", [](channelFixture& f) {
         f.cc->retire("a");
         auto [nc, ok] = f.cc->listedNetAddrConn("a");
         EXPECT_TRUE(ok);
         EXPECT_EQ(nc, nullptr);
       }, false},
      {"a pick of an address named again", [](channelFixture& f) {
         f.cc->retire("a");
         (void)f.cc->netAddrConn("a");
         auto [nc, ok] = f.cc->listedNetAddrConn("a");
         EXPECT_NE(nc, nullptr);
       }, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    channelFixture f(false);
    f.nc = rillet::attachBackend(*f.cc, "a");
    r.steps(f);
    const std::shared_ptr<netAddrInfo> info = rillet::infoOf(*f.cc, "a");
    ASSERT_EQ(info != nullptr, r.wantInfo);
    const std::shared_ptr<netAddrConn> now = info != nullptr ? info->nc : nullptr;
    EXPECT_EQ(now != nullptr, r.wantConnection);
    EXPECT_NE(now, f.nc);
  }
  channelFixture f(false);
  auto [nc, ok] = f.cc->listedNetAddrConn("never");
  EXPECT_TRUE(ok);
  EXPECT_EQ(nc, nullptr);
  EXPECT_EQ(rillet::infoOf(*f.cc, "never"), nullptr);
}

// A balancer that keeps answering an address the channel does not list:
// the pick is given back and made again a few times, then the attempt ends
// with a client error; no connection is made and no pick stays counted.
TEST(ClientConnTest, PickOfAnUnlistedAddressIsMadeAgainThenFails) {
  channelFixture f(false);
  f.nc = rillet::attachBackend(*f.cc, "a");
  f.cc->up(f.nc.get());
  f.balancer->setPick("gone");
  (void)f.balancer->take();
  auto call = clientCall(f.cc.get());
  const core::Error err = f.cc->pickBackend(call.get());
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::ClientError)) << err.Message();
  EXPECT_EQ(err.Message(),
            rpcstatus::New(rpcstatus::ClientError, "balancer picked addresses the channel does not list (last: gone)")
                .Err()
                .Message());
  EXPECT_EQ(f.balancer->take(),
            (Events{"Get", "Put gone", "Get", "Put gone", "Get", "Put gone", "Get", "Put gone"}));
  EXPECT_EQ(f.cc->active.load(), 0);
  EXPECT_FALSE(call->pickHeld.load());
  EXPECT_EQ(call->nc, nullptr);
  EXPECT_EQ(rillet::infoOf(*f.cc, "gone"), nullptr);
  EXPECT_EQ(f.tasks.started(), 0u);
  f.cc->stopRPC(call.get());  // a call a fault attached goes off its connection
}

// A recording balancer that runs `duringGet` inside each Get, once it chose
// its answer: the updater's work on another task while a pick is under way.
class busyGetBalancer final : public rillet::recordingBalancer {
 public:
  std::pair<std::string, core::Error> Get(Call* call) override {
    std::pair<std::string, core::Error> answer = recordingBalancer::Get(call);
    if (duringGet) duringGet();
    return answer;
  }
  std::function<void()> duringGet;
};

// Each pick lands on an address the updater retires before the pick goes on
// (a change of the whole list), once the balancer answered or while its Get
// still runs: the call picks again however many retirements race it, and is
// served by the listed backend.
TEST(ClientConnTest, PicksRacingRetirementsAreMadeAgain) {
  InitRpc();  // the connection status records
  const std::vector<std::string> addrs = {"a", "b", "c", "d", "e"};
  for (const bool inGet : {false, true}) {
    SCOPED_TRACE(inGet ? "retired while the balancer's Get runs" : "retired once the pick was made");
    channelFixture f(false);
    auto balancer = std::make_shared<busyGetBalancer>();
    f.cc->balancer = balancer;
    f.balancer = balancer;
    for (const std::string& addr : addrs) f.cc->up(rillet::attachBackend(*f.cc, addr).get());
    f.balancer->setPick(addrs[0]);
    (void)f.balancer->take();
    size_t picks = 0;
    auto retirePick = [&] {
      if (picks + 1 == addrs.size()) return;
      f.cc->retire(addrs[picks]);
      f.balancer->setPick(addrs[++picks]);
    };
    if (inGet) balancer->duringGet = retirePick;
    auto hold = holdPoint().ScopedReplace([&](std::string_view point) {
      if (!inGet && point == "channel's pick made") retirePick();
    });
    auto call = clientCall(f.cc.get());
    const core::Error err = f.cc->pickBackend(call.get());
    ASSERT_FALSE(err) << err.Message();
    ASSERT_NE(call->nc, nullptr);
    EXPECT_EQ(call->nc->addr, "e");
    EXPECT_EQ(f.balancer->take(), (Events{"Get", "Down a", "Put a", "Get", "Down b", "Put b", "Get", "Down c",
                                          "Put c", "Get", "Down d", "Put d", "Get"}));
    EXPECT_EQ(f.cc->active.load(), 1);
    f.cc->stopRPC(call.get());
    EXPECT_EQ(f.cc->active.load(), 0);
  }
}

// A retired address is kept while a connection of it drains, and forgotten
// (its info and its connection status record) once none is left, whatever
// held it: a channel whose backends come and go under new addresses keeps
// the listed and the draining ones only.
TEST(ClientConnTest, RetiredAddressIsForgottenOnceNoConnectionOfItIsLeft) {
  InitRpc();  // the connection status records
  struct row {
    const char* name;
    // Retires "a" (listed with a connection whose dialer waits in the
    // queue); afterwards the info is kept until the queued tasks ran.
    std::function<void(channelFixture&)> retire;
    bool keptWhileTasksWait;
  };
  const row rows[] = {
      {"retired with its connection", [](channelFixture& f) { f.cc->retire("a"); }, true},
      {"retired after its connection was lost",
       [](channelFixture& f) {
         ASSERT_TRUE(f.cc->lock());
         f.cc->disconnect(*(*f.cc->infos)["a"], true);  // a redial asked for
         f.cc->unlock();
         f.cc->retire("a");
       },
       false},
      {"named again and retired again while its first connection drains",
       [](channelFixture& f) {
         f.cc->retire("a");
         (void)f.cc->netAddrConn("a");
         f.cc->retire("a");
       },
       true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    channelFixture f(false);
    const std::shared_ptr<rpcstats::ClientConnStatus> record = [&] {
      (void)f.cc->netAddrConn("a");
      return rillet::infoOf(*f.cc, "a")->connStatus;
    }();
    r.retire(f);
    EXPECT_EQ(rillet::infoOf(*f.cc, "a") != nullptr, r.keptWhileTasksWait);
    f.tasks.runAll();  // draining closes, dialers that find their connection gone, a redial
    EXPECT_EQ(rillet::infoOf(*f.cc, "a"), nullptr);
    std::lock_guard held(f.cc->mu);
    EXPECT_TRUE(f.cc->draining->empty());
    for (const auto& snap : rpcstats::defaultManager().snapshotClientConnStatuses().Snaps) {
      EXPECT_NE(snap.ID, record->ID()) << "the retired address's status record";
    }
  }
}

TEST(ClientConnTest, SetConnectionFailureStatus) {
  channelFixture f(false);
  auto st = std::make_shared<ConnectionFailureStatus>();
  f.cc->setConnectionFailureStatus("never", true, st);
  EXPECT_EQ(rillet::infoOf(*f.cc, "never"), nullptr);
  f.nc = rillet::attachBackend(*f.cc, "a");
  f.cc->setConnectionFailureStatus("a", true, st);
  auto info = rillet::infoOf(*f.cc, "a");
  EXPECT_TRUE(info->isConnectionFailureStatus);
  EXPECT_EQ(info->connectionFailureStatus, st);
}

TEST(ClientConnTest, StringsAndExemption) {
  channelFixture f(false);
  EXPECT_EQ(f.cc->String(), "rpc.ClientConn(backend.test:80)");
  EXPECT_EQ(String(static_cast<const ClientConn*>(nullptr)), "<nil rpc.ClientConn>");
  EXPECT_TRUE(clientConnProfile().Contains(f.cc.get()));

  EXPECT_FALSE(f.cc->IsExempt());
  f.cc->ExemptFromOutboundACL(std::string("exempt_from_dependency_control_checks"));
  EXPECT_FALSE(f.cc->IsExempt());
  f.cc->ExemptFromOutboundACL(&proxied::ExemptionKey());
  EXPECT_TRUE(f.cc->IsExempt());
}

}  // namespace
}  // namespace rpc
