// Attaching client calls to backend connections and giving them back, on
// channels made without dialing (each backend's wire connection on a socket
// pair) and on channels built for tests: the proxy header of a pick, the pick
// of a closing channel, which failures condemn a backend connection, and many
// calls picking and failing at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/build/build_info.h"
#include "core/fake_clock.h"
#include "net/base/ipaddress/ipaddress.h"
#include "net/base/netaddr/netaddr.h"
#include "net/base/netmon/netmon.h"
#include "net/base/netqos/netqos.h"
#include "net/proto2/bridge/message_set.h"
#include "net/rpc/call.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/conn.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/frame_test_support.h"
#include "net/rpc/live_objects.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/proxy_header.pb.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpcz.h"
#include "net/rpc/test_scoped_flag.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/counted_tasks.h"
#include "testing/rillet/tasks.h"
#include "util/status/status.h"

namespace rpc::picktest {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

core::Error statusError(rpcstatus::Code code, std::string_view msg) { return rpcstatus::New(code, msg).Err(); }

// A channel of `protocol` with backend "a" up, its wire connection on a
// socket pair; the channel's tasks wait in `tasks`.
struct pickFixture {
  explicit pickFixture(std::string protocol = "tcp",
                       std::shared_ptr<rillet::recordingBalancer> b = std::make_shared<rillet::recordingBalancer>())
      : balancer(std::move(b)) {
    InitRpc();
    balancer->setPick("a");
    cc = rillet::newTestChannel({.target = "backend.test:80", .protocol = std::move(protocol), .balancer = balancer});
    wire = std::shared_ptr<conn>(std::move(w.c));
    wire->raddr = netaddr::Addr::Internet("tcp", *ipaddress::IP::Parse("10.1.2.3"), 443);
    nc = rillet::attachBackend(*cc, "a", wire);
    cc->up(nc.get());
    balancer->take();
  }
  // The channel closes as its last user goes (`cc`, after every call): its
  // close takes the status records of its addresses.
  ~pickFixture() { wire->close(); }

  // A call gives its pick back before it goes, as its driver does: the
  // channel's close waits for every pick.
  struct givesPickBack {
    void operator()(Call* call) const {
      call->client->stopRPC(call);
      delete call;
    }
  };
  using callPtr = std::unique_ptr<Call, givesPickBack>;

  callPtr newCall(uint64_t id) {
    auto call = callPtr(new Call(Call::ForClient(cc.get(), core::Context::Background())));
    call->id = id;
    call->req = std::make_unique<RPC_Request>();
    return call;
  }
  // A call picked and registered on its backend connection, as its send
  // leaves it.
  callPtr sent(uint64_t id) {
    auto call = newCall(id);
    EXPECT_FALSE(cc->pickBackend(call.get()));
    EXPECT_EQ(call->nc, nc);
    nc->active.add(id, call.get());
    return call;
  }

  std::shared_ptr<rillet::recordingBalancer> balancer;
  std::shared_ptr<ClientConn> cc;
  frametest::wire w = frametest::wirePair();
  std::shared_ptr<conn> wire;
  std::shared_ptr<netAddrConn> nc;
  // Dropped before the channel goes, with the tasks never run.
  rillet::taskQueue tasks;
};

// The proxy header in a request's extensions, if any.
std::optional<ProxyHeader> proxyHeaderOf(const RPC_Request& req) {
  if (!req.has_request_extensions() || !req.request_extensions().HasExtension(ProxyHeader::message_set_extension)) {
    return std::nullopt;
  }
  return req.request_extensions().GetExtension(ProxyHeader::message_set_extension);
}

// The build facts, the user and the flag a proxy header is made from.
struct proxyHeaderInputs {
  explicit proxyHeaderInputs(bool on, core::Result<std::string> user = std::string("alice"))
      : flag("rpc_proxy_header_as_request_extension", on ? "true" : "false"),
        userName(netmon::UserNameOp(), [user] { return user; }) {
    build::BuildValues v = build::Values();
    v.build_target = "//prendix/setup:tool";
    v.build_changelist = "987654";
    saved = build::ReplaceValuesForTest(v);
  }
  ~proxyHeaderInputs() { build::ReplaceValuesForTest(saved); }

  rpctest::ScopedFlag flag;
  core::Replaceable<core::Result<std::string>()>::Scoped userName;
  build::BuildValues saved;
};

TEST(PickBackendTest, ProxyHeader) {
  struct row {
    const char* name;
    bool flagOn;
    std::string protocol;
    bool earlierHeader;
    bool withWire;
    bool wantHeader;
  };
  const row rows[] = {
      {"tcp", true, "tcp", false, true, true},
      {"tcp6", true, "tcp6", false, true, true},
      {"unix", true, "unix", false, true, false},
      {"flag off", false, "tcp", false, true, false},
      {"earlier header replaced", true, "tcp", true, true, true},
      {"wire connection lost", true, "tcp", false, false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    proxyHeaderInputs inputs(r.flagOn);
    pickFixture f(r.protocol);
    if (!r.withWire) {
      std::lock_guard held(f.nc->mu);
      f.nc->conn = nullptr;
    }
    auto call = f.newCall(1);
    *call->effectiveQOS = *netqos::ParseClass("AF3");
    if (r.earlierHeader) {
      ProxyHeader* old =
          call->req->mutable_request_extensions()->MutableExtension(ProxyHeader::message_set_extension);
      old->set_proxy_dest("192.0.2.9:80");
      old->set_username("mallory");
      old->set_created_by_wexnet_lb(true);
    }
    ASSERT_FALSE(f.cc->pickBackend(call.get()));
    EXPECT_EQ(call->nc, f.nc);
    std::optional<ProxyHeader> header = proxyHeaderOf(*call->req);
    ASSERT_EQ(header.has_value(), r.wantHeader);
    if (!r.wantHeader) continue;
    EXPECT_EQ(header->proxy_dest(), r.withWire ? "10.1.2.3:443" : "");
    EXPECT_EQ(header->original_target(), "backend.test:80");
    EXPECT_EQ(header->username(), "alice");
    EXPECT_EQ(header->build_target(), "//prendix/setup:tool");
    EXPECT_EQ(header->cl(), 987654);
    EXPECT_EQ(header->traffic_class(), 3);  // AF3
    EXPECT_FALSE(header->has_created_by_wexnet_lb());
    f.cc->stopRPC(call.get());
  }
}

TEST(PickBackendTest, UnknownUser) {
  proxyHeaderInputs inputs(true, core::New("user: unknown userid 4242"));
  pickFixture f;
  frametest::capturedErrors().Take();
  auto call = f.newCall(1);
  ASSERT_FALSE(f.cc->pickBackend(call.get()));
  EXPECT_EQ(frametest::capturedErrors().Take(), Events{"Failed to get current user: user: unknown userid 4242"});
  std::optional<ProxyHeader> header = proxyHeaderOf(*call->req);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->username(), "__UNKNOWN_USER__");
  f.cc->stopRPC(call.get());
}

// Answers its pick after starting the channel's Close on a thread of its own
// and waiting until the channel is closing.
class closingBalancer final : public rillet::recordingBalancer {
 public:
  std::pair<std::string, core::Error> Get(Call* call) override {
    closer = std::thread([this] { closed = cc->Close(); });
    closing.wait();
    return recordingBalancer::Get(call);
  }

  // The channel's Close, which starts by marking the channel closing, then
  // closes its watcher.
  class watcher final : public AddrWatcher {
   public:
    explicit watcher(std::latch& closing) : closing_(closing) {}
    core::Error Close() override {
      closing_.count_down();
      return {};
    }
    std::shared_ptr<core::BoundedQueue<AddrUpdate>> Updates() override { return nullptr; }

   private:
    std::latch& closing_;
  };

  ClientConn* cc = nullptr;
  std::latch closing{1};
  std::thread closer;
  core::Error closed;
};

TEST(PickBackendTest, ChannelClosingBetweenThePickAndTheConnection) {
  auto balancer = std::make_shared<closingBalancer>();
  pickFixture f("tcp", balancer);
  balancer->cc = f.cc.get();
  f.cc->watcher = std::make_shared<closingBalancer::watcher>(balancer->closing);
  auto call = f.newCall(1);
  EXPECT_EQ(f.cc->pickBackend(call.get()), statusClosing());
  EXPECT_EQ(call->nc, nullptr);
  call.reset();
  balancer->closer.join();  // Close waited for the pick to come back
  EXPECT_FALSE(balancer->closed);
  EXPECT_EQ(f.cc->active.load(), 0);
  // Close takes "a" down meanwhile; it closes the balancer once the pick is
  // back.
  Events events = balancer->take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "Close");
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (Events{"Close", "Down a", "Get", "Put a"}));
}

TEST(PickBackendDeathTest, CallAlreadyOnABackend) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  pickFixture f;
  auto call = f.newCall(1);
  call->nc = f.nc;
  EXPECT_DEATH((void)f.cc->pickBackend(call.get()), "cc\\.pickBackend: call\\.nc unexpectedly non-nil");
  call->nc = nullptr;
}

TEST(StopRPCTest, GivesThePickBack) {
  pickFixture f;
  auto idle = f.newCall(1);
  f.cc->stopRPC(idle.get());
  EXPECT_EQ(f.balancer->take(), Events{});
  EXPECT_EQ(f.cc->active.load(), 0);

  auto call = f.sent(2);
  EXPECT_EQ(f.cc->active.load(), 1);
  f.cc->stopRPC(call.get());
  EXPECT_EQ(call->nc, nullptr);
  EXPECT_EQ(f.nc->active.count(), 0);
  EXPECT_EQ(f.balancer->take(), (Events{"Get", "Put a"}));
  EXPECT_EQ(f.cc->active.load(), 0);
  EXPECT_TRUE(f.nc->lock());  // still open
  f.nc->unlock();
}

// What a failed attempt leaves: the call's status, and whether its backend
// connection was closed (then the address is redialled).
TEST(HandleCallErrorTest, StatusAndClose) {
  struct row {
    const char* name;
    core::Error err;
    ::status::Status want;  // the call's status
    bool closes;
    bool redials;  // after the close
  };
  const row rows[] = {
      {"unreachable", statusError(rpcstatus::Unreachable, "backend gone"),
       rpcstatus::New(rpcstatus::Unreachable, "backend gone"), true, true},
      // Not a localized error: the address is not redialled.
      {"unknown error", statusError(rpcstatus::UnknownError, "odd"), rpcstatus::New(rpcstatus::UnknownError, "odd"),
       true, false},
      {"client error", statusError(rpcstatus::ClientError, "bad request"),
       rpcstatus::New(rpcstatus::ClientError, "bad request"), false, false},
      // Codes of other spaces are never taken for UnknownError or
      // Unreachable.
      {"application status", rpcstatus::AppErrorStatus(5, "no such bucket").Err(),
       rpcstatus::AppErrorStatus(5, "no such bucket"), false, false},
      {"canonical status", ::status::Status(nullptr, 1, "cancelled").Err(), ::status::Status(nullptr, 1, "cancelled"),
       false, false},
      {"error without status", core::New("socket trouble"), rpcstatus::New(rpcstatus::ClientError, "socket trouble"),
       false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    pickFixture f;
    auto call = f.sent(7);
    f.balancer->take();
    f.cc->handleCallError(call.get(), r.err);
    ASSERT_NE(call->status, nullptr);
    EXPECT_EQ(call->status->space(), r.want.space());
    EXPECT_EQ(call->status->code(), r.want.code());
    EXPECT_EQ(call->status->msg(), r.want.msg());
    EXPECT_EQ(call->nc, nullptr);
    EXPECT_EQ(f.nc->active.count(), 0);
    EXPECT_EQ(f.cc->active.load(), 0);
    ASSERT_EQ(f.tasks.size(), r.closes ? 1u : 0u);
    if (!r.closes) {
      EXPECT_EQ(f.balancer->take(), Events{"Put a"});
      EXPECT_TRUE(f.nc->lock());
      f.nc->unlock();
      continue;
    }
    f.tasks.runNext();  // the close, with the call's status
    EXPECT_EQ(f.nc->st.Message(), call->status->Err().Message());
    EXPECT_EQ(f.nc->conn, nullptr);
    EXPECT_FALSE(f.nc->lock());
    EXPECT_EQ(f.balancer->take(), (Events{"Put a", "Down a"}));
    ASSERT_EQ(f.tasks.size(), r.redials ? 1u : 0u);
    if (r.redials) f.tasks.runNext();
    std::shared_ptr<netAddrInfo> info = rillet::infoOf(*f.cc, "a");
    EXPECT_EQ(info->nc != nullptr, r.redials);
    EXPECT_NE(info->nc, f.nc);
  }
}

// A second call failing on a connection already replaced closes nothing new.
TEST(HandleCallErrorTest, ReplacedConnectionIsNotClosedAgain) {
  pickFixture f;
  auto first = f.sent(1);
  auto second = f.sent(2);
  f.cc->handleCallError(first.get(), statusError(rpcstatus::Unreachable, "backend gone"));
  f.tasks.runNext();  // the close
  f.tasks.runNext();  // the redial
  std::shared_ptr<netAddrConn> replacement = rillet::infoOf(*f.cc, "a")->nc;
  ASSERT_NE(replacement, f.nc);
  const size_t started = f.tasks.started();
  f.cc->handleCallError(second.get(), statusError(rpcstatus::Unreachable, "backend gone"));
  EXPECT_EQ(f.tasks.started(), started);
  EXPECT_EQ(rillet::infoOf(*f.cc, "a")->nc, replacement);
  EXPECT_TRUE(replacement->lock());
  replacement->unlock();
  EXPECT_EQ(second->nc, nullptr);
  EXPECT_EQ(f.cc->active.load(), 0);
}

// A dial that hands out connections over socket pairs, whose peers stay
// open until the dial and every call of it are gone.
struct pairDial {
  struct pairs {
    std::mutex mu;
    std::vector<std::shared_ptr<frametest::wire>> wires;  // under mu
  };
  // Also held by the replacement: a channel's dialer task may still be
  // inside the dial after the test let the channel go.
  const std::shared_ptr<pairs> made = std::make_shared<pairs>();
  core::Replaceable<std::pair<std::shared_ptr<conn>, core::Error>(netAddrConn&)>::Scoped guard{
      dialOp(), [made = made](netAddrConn&) -> std::pair<std::shared_ptr<conn>, core::Error> {
        auto w = std::make_shared<frametest::wire>(frametest::wirePair());
        std::shared_ptr<conn> c(std::move(w->c));
        std::lock_guard held(made->mu);
        made->wires.push_back(w);
        return {c, {}};
      }};
};

// Calls pick, fail in every way and give their picks back from several
// threads, against two addresses whose connections failures close and the
// channel redials (the fake clock lets the redial delays pass at once).
TEST(HandleCallErrorTest, PickAndFailConcurrent) {
  InitRpc();
  core::FakeClock clock;
  pairDial dial;
  auto balancer = std::make_shared<rillet::roundRobinBalancer>();
  // Declared after what the channel's tasks reach of this frame (the clock,
  // the dial), which so outlives them: the test ends once every task the
  // channel started ended. Every closed address is redialled after a
  // back-off that waits on the channel's task, named here so that those
  // waits move the test's time.
  rillet::countedTasks tasks([&clock](std::function<void()> fn) { return clock.Driving(std::move(fn)); });
  rillet::builtChannel built;
  std::thread updater;
  {
    // Held until both addresses are up; the channel's later tasks run on
    // threads of their own.
    rillet::taskQueue setup;
    rillet::channelOptions options;
    options.addrs = {"a", "b"};
    options.balancer = balancer;
    built = rillet::buildChannel(std::move(options));
    updater = std::thread(setup.take());
    // Both dialers first: each dialer that comes up queues its reader after
    // it, and the readers are never run here.
    setup.await(2);
    setup.runNext();  // a dialer for each address
    setup.runNext();
  }
  const std::weak_ptr<ClientConn> channel = built.cc->weak_from_this();
  ClientConn& cc = *built.cc;
  ASSERT_EQ(balancer->upAddrs().size(), 2u);
  constexpr int kThreads = 4, kCalls = 60;
  std::vector<std::vector<std::unique_ptr<Call>>> calls(kThreads);
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int k = 0; k < kCalls; ++k) {
        auto& call = calls[t].emplace_back(new Call(Call::ForClient(&cc, core::Context::Background())));
        call->id = uint64_t(t) * 1000 + k + 1;
        // Waits for a usable address (every closed one is redialled); the
        // balancer may still find none up when its turn comes.
        if (cc.pickBackend(call.get())) continue;
        std::shared_ptr<netAddrConn> nc;
        {
          std::lock_guard lock(call->mu);
          nc = call->nc;
        }
        nc->active.add(call->id, call.get());
        switch (k % 4) {
          case 0: cc.handleCallError(call.get(), statusError(rpcstatus::Unreachable, "gone")); break;
          case 1: cc.handleCallError(call.get(), statusError(rpcstatus::ClientError, "bad")); break;
          case 2: cc.handleCallError(call.get(), rpcstatus::AppErrorStatus(5, "app").Err()); break;
          default:
            cc.stopRPC(call.get());
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(cc.active.load(), 0);
  for (const auto& thread : calls) {
    for (const auto& call : thread) EXPECT_EQ(call->nc, nullptr);
  }
  // Freed while the channel's close tasks may still run: none reaches them.
  calls.clear();
  EXPECT_FALSE(cc.Close());
  updater.join();
  // A dialer, which holds the channel, may still be inside the dial.
  built.cc.reset();
  tasks.awaitFreed(channel);
  tasks.awaitEnded();
}

}  // namespace
}  // namespace rpc::picktest
