// Address updates on a channel built as a program builds one, against two
// Echo servers: an address retired while a stream keeps its connection
// draining, named again and retired again, and a pick that raced the update
// retiring its address. Every draining connection stays the channel's until
// it closes (the owner's Close closes it and returns), and a retired address
// never comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/replaceable.h"
#include "core/signal.h"
#include "net/rpc/client.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/holds.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstats/rpcstats.h"
#include "net/rpc/rpctypes/stream.h"
#include "rillettest/echo.pb.h"
#include "rillettest/echo.rillet.h"
#include "testing/rillet/bounded_task.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/counted_tasks.h"
#include "testing/rillet/loopback_server.h"
#include "testing/rillet/loopback_stream.h"
#include "testing/rillet/loopback_test_support.h"

namespace rillet::addrchangetest {
namespace {

void await(const core::Signal& s, std::string_view what) {
  if (!s.WaitFor(kBound)) hung(what, "has not come");
}

// The server side of a stream a row opens, named by the text of its first
// message: `arrived` once the handler has it, and the handler ends when
// `end` (or the world's release) closes.
struct streamGates {
  core::Signal arrived, end;
};
using gateMap = std::map<std::string, streamGates>;

// An Echo server whose stream handler parks each stream at its gates. It
// announces a failure detection delay of an hour: no health check ends a
// connection a row keeps silent, only what the row does.
struct backend {
  backend(const gateMap& gates, const core::Signal& release)
      : server(start()), streams(std::make_unique<loopbackStreams>(*server)) {
    server->serve("Echo", &echo);
    streams->handle("/Echo.Talk", [gates, release, talks = talks](const core::Context&, rpctypes::Stream& s) {
      EchoRequest first;
      if (core::Error err = s.RecvProto(&first)) return err;
      talks->fetch_add(1);
      auto it = gates.find(first.text());
      if (it == gates.end()) return core::Error();
      it->second.arrived.Close();
      const core::Signal ends[] = {it->second.end, release};
      (void)core::WaitFirst(ends);
      return core::Error();
    });
  }
  static std::unique_ptr<loopbackServer> start() {
    rpc::InitRpc();
    rillettest::RegisterEchoServiceDesc();
    return loopbackServer::tcp({.failureDetectionDelay = 3600});
  }

  echoService echo;
  // The streams whose first message the handler received.
  const std::shared_ptr<std::atomic<int>> talks = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<loopbackServer> server;
  std::unique_ptr<loopbackStreams> streams;  // before the server goes
};

// Counts the address lists the updater applied.
struct appliedLists {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;  // under mu
};

// One row's world: servers a and b, and a channel whose list names a.
struct world {
  world() {
    (void)RPC_Request::descriptor();
    built = buildChannel({.protocol = "tcp",
                          .addrs = {a.server->address()},
                          .balancer = balancer,
                          .afterUpdate = [applied = applied] {
                            {
                              std::lock_guard held(applied->mu);
                              ++applied->n;
                            }
                            applied->cv.notify_all();
                          }});
    channel = built.cc->weak_from_this();
  }
  ~world() {
    (void)built.cc->Close();
    built.cc.reset();
    tasks.awaitFreed(channel);
    (void)built.watcher->Close();
    release.Close();
    for (const core::CancelFunc& cancel : cancels) cancel();
  }

  // Sets the list and waits until the updater applied it.
  void setList(const std::vector<const backend*>& servers) {
    std::vector<std::string> addrs;
    for (const backend* s : servers) addrs.push_back(s->server->address());
    built.watcher->set(std::move(addrs));
    std::unique_lock held(applied->mu);
    if (!applied->cv.wait_for(held, kBound, [&] { return applied->n == lists + 1; })) {
      hung("the address list", "has not been applied");
    }
    ++lists;
  }
  // The current connection of `s`'s address; null when it has none.
  std::shared_ptr<rpc::netAddrConn> connOf(const backend& s) {
    const std::shared_ptr<rpc::netAddrInfo> info = infoOf(*built.cc, s.server->address());
    return info != nullptr ? info->nc : nullptr;
  }
  bool drains(const std::shared_ptr<rpc::netAddrConn>& nc) {
    std::lock_guard held(built.cc->mu);
    return built.cc->draining != nullptr && built.cc->draining->contains(nc.get());
  }
  // A stream whose first message, `name`, its server's handler has.
  std::shared_ptr<rpctypes::Stream> open(const std::string& name) {
    // An hour's deadline: no deadline ends a stream the row keeps open.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::hours(1));
    cancels.push_back(std::move(cancel));
    rpc::Client stub;
    stub.ClientInit(built.cc, nullptr);
    stub.SetServiceName("Echo");
    std::shared_ptr<rpctypes::Stream> s = stub.NewStream(ctx, "/Echo.Talk", rillettest::EchoServiceDesc.Streams[0], {});
    EchoRequest first;
    first.set_text(name);
    EXPECT_FALSE(s->SendProto(first));
    await(gates.at(name).arrived, "the server's handler of " + name);
    return s;
  }

  countedTasks tasks;  // first: every task has ended before the rest goes
  const gateMap gates{{"s1", {}}, {"s2", {}}};
  // Ends a server handler's wait when a row ends early.
  const core::Signal release;
  backend a{gates, release}, b{gates, release};
  const std::shared_ptr<roundRobinBalancer> balancer = std::make_shared<roundRobinBalancer>();
  const std::shared_ptr<appliedLists> applied = std::make_shared<appliedLists>();
  int lists = 1;  // the first one, delivered at the start
  std::vector<core::CancelFunc> cancels;  // of the streams' contexts
  builtChannel built;
  std::weak_ptr<rpc::ClientConn> channel;
};

// The error of the stream's next receive, or "" when a message came.
std::string receiveEnd(rpctypes::Stream& s) {
  std::string ended;
  task reader([&] {
    EchoResponse m;
    ended = s.RecvProto(&m).Message();
  });
  reader.join("the stream's receive");
  return ended;
}

// Runs `fn` and waits for the one backend connection close it brings, until
// that close has recorded its status, let the channel's record of the
// connection go and is about to fail its calls.
void awaitingAClose(const std::function<void()>& fn) {
  const core::Signal closed;
  auto hold = rpc::holdPoint().ScopedReplace([closed](std::string_view point) {
    if (point == "backend connection fails its calls") closed.Close();
  });
  fn();
  await(closed, "the backend connection's close");
}

// Stream s1 keeps a's first connection draining after a move to b; the row
// goes on from there and answers the stream still open on a connection the
// channel holds. The owner's Close must close every such connection and
// return while that stream's handler still runs; the stream then ends with
// the closing status.
TEST(AddressChangeTest, CloseReturnsWhileConnectionsOfAnAddressDrainConcurrent) {
  const struct {
    const char* name;
    std::function<std::shared_ptr<rpctypes::Stream>(world&, const std::shared_ptr<rpc::netAddrConn>& first,
                                                    std::shared_ptr<rpctypes::Stream>& s1)>
        run;
  } rows[] = {
      {"a named again, its second connection retired too, then the first closes",
       [](world& w, const std::shared_ptr<rpc::netAddrConn>& first, std::shared_ptr<rpctypes::Stream>& s1) {
         // b's connection, retired without calls, closes.
         awaitingAClose([&] { w.setList({&w.a}); });
         std::shared_ptr<rpctypes::Stream> s2 = w.open("s2");
         const std::shared_ptr<rpc::netAddrConn> second = w.connOf(w.a);
         EXPECT_NE(second, first);
         w.setList({&w.b});
         EXPECT_TRUE(w.drains(first));
         EXPECT_TRUE(w.drains(second));
         awaitingAClose([&] {
           w.gates.at("s1").end.Close();
           EXPECT_EQ(receiveEnd(*s1), "EOF");
         });
         EXPECT_EQ(first->st, rpc::statusRetired());
         EXPECT_FALSE(w.drains(first));
         EXPECT_TRUE(w.drains(second));
         return s2;
       }},
      {"a named again, its second connection's wire fails",
       [](world& w, const std::shared_ptr<rpc::netAddrConn>& first, std::shared_ptr<rpctypes::Stream>&) {
         awaitingAClose([&] { w.setList({&w.a}); });
         std::shared_ptr<rpctypes::Stream> s2 = w.open("s2");
         const std::shared_ptr<rpc::netAddrConn> second = w.connOf(w.a);
         EXPECT_NE(second, first);
         // a's second session is the second connection's wire.
         awaitingAClose([&] { w.a.server->awaitSession(2)->close(); });
         EXPECT_TRUE(static_cast<bool>(second->st));
         EXPECT_NE(receiveEnd(*s2), "");
         EXPECT_TRUE(w.drains(first));
         return std::shared_ptr<rpctypes::Stream>();
       }},
      {"the draining connection's wire cut",
       [](world& w, const std::shared_ptr<rpc::netAddrConn>& first, std::shared_ptr<rpctypes::Stream>& s1) {
         std::shared_ptr<rpctypes::Stream> s2 = w.open("s2");  // on b
         awaitingAClose([&] { w.a.server->closeConnections(); });
         EXPECT_NE(receiveEnd(*s1), "");
         EXPECT_FALSE(w.drains(first));
         return s2;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    world w;
    std::shared_ptr<rpctypes::Stream> s1 = w.open("s1");
    const std::shared_ptr<rpc::netAddrConn> first = w.connOf(w.a);
    ASSERT_NE(first, nullptr);
    w.setList({&w.b});
    EXPECT_TRUE(w.drains(first));
    std::shared_ptr<rpctypes::Stream> open = row.run(w, first, s1);
    if (open == nullptr) open = s1;
    task owner([&w] { (void)w.built.cc->Close(); });
    owner.join("the owner's Close");
    EXPECT_EQ(receiveEnd(*open), rpc::statusClosing().Message());
  }
}

// A call whose pick of a is parked just after the balancer's Get answered it,
// while the list moves to b: the pick is made again, the call is served by
// b, a stays out of the balancer and the channel, and so do later calls.
TEST(AddressChangeTest, PickRacingItsAddressRetirementNeverBringsItBackConcurrent) {
  world w;
  const core::Signal parked, resume;
  auto hold = rpc::holdPoint().ScopedReplace(
      [parked, resume, once = std::make_shared<std::atomic<bool>>(false)](std::string_view point) {
        if (point != "channel's pick made" || once->exchange(true)) return;
        parked.Close();
        await(resume, "the parked pick's release");
      });
  rpc::Client unary;
  unary.ClientInit(w.built.cc, &rillettest::EchoServiceDesc);
  core::Error err;
  EchoResponse resp;
  task caller([&] { err = echoPlain(unary, core::Context::Background(), "parked", resp); });
  await(parked, "the pick");
  w.setList({&w.b});
  resume.Close();
  caller.join("the parked call");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.text(), "parked");
  EXPECT_EQ(w.connOf(w.a), nullptr);
  EXPECT_EQ(w.balancer->upAddrs(), std::vector<std::string>{w.b.server->address()});
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(echoPlain(unary, core::Context::Background(), "later", resp));
  }
  EXPECT_EQ(w.connOf(w.a), nullptr);
  EXPECT_EQ(w.a.server->accepted(), 1u);
  EXPECT_EQ(w.a.server->handled("/Echo.Plain"), 0);
  EXPECT_EQ(w.b.server->handled("/Echo.Plain"), 5);
}


// Parks the first pass of the call's send at `sendPoint`, and of a backend
// connection's close at its start, each until the row lets it go. Shared
// with the hold point's replacement: a channel's task may pass a point
// after the row.
struct pickAndCloseGates {
  explicit pickAndCloseGates(std::string point) : sendPoint(std::move(point)) {}

  const std::string sendPoint;
  std::atomic<bool> pickTaken{false}, closeTaken{false};
  core::Signal pickParked, sendMayGo, closeParked, closeMayGo;

  void at(std::string_view point) {
    if (point == sendPoint && !pickTaken.exchange(true)) {
      pickParked.Close();
      await(sendMayGo, "the parked send's release");
    } else if (point == "backend connection's close begins" && !closeTaken.exchange(true)) {
      closeParked.Close();
      await(closeMayGo, "the parked close's release");
    }
  }
};

// A call picked a's connection; before its registration there, the list
// moves to b and the drain of a's connection, which found no call on it,
// decided to close (its close parked at its start). The send then finds the
// connection draining: nothing goes to a, the call is made on b once, and a
// stream's first message is not ended by the retirement. The drain decides
// before the send's first look at the connection, or after it (the send
// interceptors having run): then only the check made with the registration
// refuses the call.
TEST(AddressChangeTest, DrainedConnectionTakesNoCallPickedBeforeItsRetirementConcurrent) {
  struct Row {
    const char* sendParksAt;
    bool stream;
  };
  const Row kRows[] = {
      {"call's pick made before its send", false},
      {"call's pick made before its send", true},
      {"call's connection looked at before its registration", false},
      {"call's connection looked at before its registration", true},
  };
  for (const Row& row : kRows) {
    const bool stream = row.stream;
    SCOPED_TRACE(std::string(stream ? "a stream's first message" : "a unary call") + ", parked at " +
                 row.sendParksAt);
    world w;
    rpc::Client stub;
    stub.ClientInit(w.built.cc, stream ? nullptr : &rillettest::EchoServiceDesc);
    if (stream) stub.SetServiceName("Echo");
    EchoResponse resp;
    // a's connection is up before the row's call picks it.
    ASSERT_FALSE(echoPlain(stub, core::Context::Background(), "first", resp));
    auto g = std::make_shared<pickAndCloseGates>(row.sendParksAt);
    auto hold = rpc::holdPoint().ScopedReplace([g](std::string_view point) { g->at(point); });
    std::string ended;
    std::shared_ptr<rpctypes::Stream> s;
    task caller([&] {
      if (stream) {
        // The writer task parks at the pick; the receive waits for the end.
        s = stub.NewStream(core::Context::Background(), "/Echo.Talk", rillettest::EchoServiceDesc.Streams[0], {});
        EchoRequest first;
        first.set_text("once");
        (void)s->SendProto(first);
        EchoResponse none;
        ended = s->RecvProto(&none).Message();
      } else {
        const core::Error err = echoPlain(stub, core::Context::Background(), "once", resp);
        if (err) ended = err.Message();
      }
    });
    await(g->pickParked, "the call's pick");
    w.setList({&w.b});
    await(g->closeParked, "the drained connection's close");
    g->sendMayGo.Close();
    caller.join("the call");
    g->closeMayGo.Close();
    if (stream) {
      EXPECT_EQ(ended, "EOF");
      EXPECT_EQ(w.a.talks->load(), 0);
      EXPECT_EQ(w.b.talks->load(), 1);
    } else {
      EXPECT_EQ(ended, "");
      EXPECT_EQ(resp.text(), "once");
      EXPECT_EQ(w.a.server->handled("/Echo.Plain"), 1) << "only the first call";
      EXPECT_EQ(w.b.server->handled("/Echo.Plain"), 1);
    }
  }
}

// Twenty servers listed one after another, each retiring the one before: a
// retired address's connection closes, and the channel then keeps nothing of
// it (no info, no connection status record), so what it holds is the listed
// address alone.
TEST(AddressChangeTest, ChannelForgetsRetiredAddressesConcurrent) {
  constexpr int kServers = 20;
  world w;
  w.setList({&w.a});  // the first list applied too
  std::vector<std::unique_ptr<backend>> servers;
  for (int i = 0; i < kServers; ++i) servers.push_back(std::make_unique<backend>(w.gates, w.release));
  std::vector<std::shared_ptr<rpcstats::ClientConnStatus>> records;
  auto keptAddresses = [&w] {
    std::vector<std::string> kept;
    std::lock_guard held(w.built.cc->mu);
    for (const auto& [address, info] : *w.built.cc->infos) kept.push_back(address);
    EXPECT_TRUE(w.built.cc->draining->empty());
    return kept;
  };
  records.push_back(infoOf(*w.built.cc, w.a.server->address())->connStatus);
  for (const std::unique_ptr<backend>& next : servers) {
    awaitingAClose([&] { w.setList({next.get()}); });
    EXPECT_EQ(keptAddresses(), std::vector<std::string>{next->server->address()});
    records.push_back(infoOf(*w.built.cc, next->server->address())->connStatus);
  }
  std::set<rpcstats::connID> listed;
  for (const auto& snap : rpcstats::defaultManager().snapshotClientConnStatuses().Snaps) listed.insert(snap.ID);
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_NE(records[i], nullptr);
    EXPECT_EQ(listed.contains(records[i]->ID()), i + 1 == records.size()) << "record of the address listed " << i;
  }
}

}  // namespace
}  // namespace rillet::addrchangetest
