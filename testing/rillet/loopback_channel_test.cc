// A channel's backend connection dialled for real to the loopback server,
// over TCP and a Unix-domain socket: the dial's upgrade, handshake and
// options against the server's, responses and their statuses as the
// connection's reader hands them over, lame duck announced and ended, the
// server closing and the redial, and the failure-detection delay the server
// asks for timing out a silent connection on the fake clock. Calls are
// registered with the connection directly; their frames are written here.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/fake_clock.h"
#include "core/signal.h"
#include "core/temp_dir.h"
#include "core/timer.h"
#include "net/rpc/call.h"
#include "net/rpc/call_queues.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/conn.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/frame_writer.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/response_status.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/security_registry.h"
#include "rillettest/echo.pb.h"
#include "rillettest/echo.rillet.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/loopback_server.h"
#include "testing/rillet/tasks.h"
#include "testing/rillet/test_security.h"

namespace rillet {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

class echoErrors final : public rillettest::EchoServer {
 public:
  core::Error Plain(const core::Context&, const rillettest::EchoRequest& req, rillettest::EchoResponse* resp) override {
    if (req.text() == "refuse") return rpcstatus::AppErrorStatus(7, "not today").Err();
    resp->set_text(req.text());
    return {};
  }
  core::Error Tuned(const core::Context&, const rillettest::EchoRequest&, rillettest::EchoResponse*) override {
    return {};
  }
  core::Error Legacy(const core::Context&, const rillettest::EchoRequest&, rillettest::EchoResponse*) override {
    return {};
  }
};

// What the reader handed over for one call, its frame finished.
struct answer {
  rpc::clientEventKind kind = rpc::evMessage;
  core::Error err;
  RPC_Response header = {};
  std::string payload = {};
  bool signedFrame = false;
};

// A channel of one address, the loopback server's, dialled by its dialer on
// this thread (the fake clock stands still); the reader it starts runs on a
// thread of its own.
class channelFixture {
 public:
  channelFixture(loopbackServer& server, std::string security) : server(server) {
    built = buildChannel({.protocol = server.network(), .addrs = {server.address()}, .balancer = balancer});
    updater = std::thread(tasks.take());
    tasks.await();  // the dialer
    nc = infoOf(*built.cc, server.address())->nc;
    nc->security = std::move(security);
  }
  ~channelFixture() {
    (void)built.cc->Close();
    updater.join();
    if (reader.joinable()) reader.join();
  }

  // Runs the dialer; the reader it starts gets a thread of its own.
  void open() {
    tasks.runNext();
    wire = nc->conn;
    ASSERT_NE(wire, nullptr);
    reader = std::thread(tasks.takeLast());
  }
  // A call registered with the connection under `id`.
  rpc::Call& call(uint64_t id) {
    auto c = std::unique_ptr<rpc::Call>(new rpc::Call(rpc::Call::ForClient(nullptr, core::Context::Background())));
    c->id = id;
    c->eventQueue = std::make_unique<rpc::eventQueue>();
    nc->active.add(id, c.get());
    return *(calls[id] = std::move(c));
  }
  // Sends an Echo.Plain request with `text` as the call `id` and takes its
  // answer.
  answer echo(uint64_t id, const std::string& text) {
    rpc::Call& c = call(id);
    RPC_Request hdr;
    hdr.set_type(RPC_Request::REQUEST);
    hdr.set_id(id);
    hdr.set_method("/Echo.Plain");
    rillettest::EchoRequest req;
    req.set_text(text);
    rpc::messagePtr m = rpc::msgalloc(0);
    if (!wire->protocol().empty()) m->signed_ = true;
    rpc::writeRPCReq w;
    w.msg = m.get();
    w.hdr = &hdr;
    w.pay = &req;
    EXPECT_FALSE(rpc::writeRPC(wire.get(), core::Context::Background(), w).st);
    rpc::msgfree(m);
    return next(c);
  }
  answer next(rpc::Call& c) {
    rpc::clientEvent ev = c.eventQueue->pop();
    answer out{.kind = ev.kind, .err = ev.err};
    if (ev.kind != rpc::evMessage) return out;
    auto [m, err] = nc->finishReadRPC(*wire, ev.readReq, &c);
    EXPECT_FALSE(err);
    if (m == nullptr) return out;
    out.header = ev.resp;
    out.payload = std::string(m->pay.text());
    out.signedFrame = m->signed_;
    rpc::msgfree(m);
    return out;
  }

  core::FakeClock clock;
  loopbackServer& server;
  std::shared_ptr<recordingLameduckBalancer> balancer = std::make_shared<recordingLameduckBalancer>();
  builtChannel built;
  std::map<uint64_t, std::unique_ptr<rpc::Call>> calls;
  // After the channel: dropped (with the tasks never run) before it goes.
  taskQueue tasks;
  std::thread updater, reader;
  std::shared_ptr<rpc::netAddrConn> nc;
  std::shared_ptr<rpc::conn> wire;
};

class LoopbackChannelTest : public testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    rpc::InitRpc();
    rillettest::RegisterEchoServiceDesc();
  }
  void TearDown() override { rpc::internal::resetSecurityRegistriesForTest(); }

  // A server of its own: a Unix-domain socket at a path of its own.
  std::unique_ptr<loopbackServer> start(loopbackOptions options = {}) {
    auto server = GetParam() == "unix" ? loopbackServer::unix(dir_.File("s" + std::to_string(++servers_)),
                                                              std::move(options))
                                       : loopbackServer::tcp(std::move(options));
    server->serve("Echo", &echo_);
    return server;
  }

  core::TempDir dir_{"loopback_channel"};
  int servers_ = 0;
  echoErrors echo_;
};

INSTANTIATE_TEST_SUITE_P(Networks, LoopbackChannelTest, testing::Values("tcp", "unix"));

TEST_P(LoopbackChannelTest, DialsComeUpWithAndWithoutSecurity) {
  RegisterTestSecurity("testsec", {3});
  for (const std::string security : {"", "testsec"}) {
    SCOPED_TRACE(security);
    auto server = start();
    channelFixture f(*server, security);
    f.open();
    const std::string a = server->address();
    EXPECT_EQ(f.balancer->take(), Events{"Up " + a});
    EXPECT_EQ(f.wire->wireProtocol, 9);
    EXPECT_EQ(f.wire->protocol(), security);
    // The server read the client's options.
    EXPECT_TRUE(server->awaitSession(1)->clientOptions().has_failure_detection_delay());

    answer got = f.echo(1, "hi");
    ASSERT_EQ(got.kind, rpc::evMessage);
    EXPECT_FALSE(rpc::unmarshalStatus(got.header).has_value());
    rillettest::EchoResponse resp;
    ASSERT_TRUE(resp.ParseFromString(got.payload));
    EXPECT_EQ(resp.text(), "hi");
    EXPECT_EQ(got.signedFrame, !security.empty());

    // An application error, as the client reads it back.
    got = f.echo(2, "refuse");
    std::optional<status::Status> st = rpc::unmarshalStatus(got.header);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->SpaceName(), "APP");
    EXPECT_EQ(st->code(), 7);
    EXPECT_EQ(st->msg(), "not today");
  }
}

TEST_P(LoopbackChannelTest, LameDuckThenCloseAndRedial) {
  auto server = start();
  channelFixture f(*server, "");
  f.open();
  const std::string a = server->address();
  EXPECT_EQ(f.balancer->take(), Events{"Up " + a});

  // Each announcement is read before the response that follows it.
  server->announceLameduck(true);
  EXPECT_EQ(f.echo(1, "x").kind, rpc::evMessage);
  EXPECT_EQ(f.balancer->take(), Events{"EnterLameduck " + a});
  EXPECT_EQ(f.built.cc->HealthWatcher().Err(), rpc::statusLameduck());
  server->announceLameduck(false);
  EXPECT_EQ(f.echo(2, "y").kind, rpc::evMessage);
  EXPECT_EQ(f.balancer->take(), Events{"ExitLameduck " + a});
  EXPECT_FALSE(f.built.cc->HealthWatcher().Err());

  // The server closing the connection fails the call waiting on it.
  rpc::Call& waiting = f.call(3);
  server->closeConnections();
  answer ended = f.next(waiting);
  EXPECT_EQ(ended.kind, rpc::evError);
  EXPECT_TRUE(rpcstatus::IsCode(ended.err, rpcstatus::Unreachable));
  f.reader.join();
  EXPECT_EQ(f.balancer->take(), Events{"Down " + a});

  // The redial, then its dialer, which reaches the server again.
  f.tasks.runNext();
  f.tasks.runNext();
  EXPECT_EQ(f.balancer->take(), Events{"Up " + a});
  std::shared_ptr<rpc::netAddrConn> again = infoOf(*f.built.cc, a)->nc;
  ASSERT_NE(again, f.nc);
  ASSERT_NE(again->conn, nullptr);
  EXPECT_EQ(server->accepted(), 2u);
  f.nc = again;
  f.wire = again->conn;
  f.reader = std::thread(f.tasks.takeLast());
  answer got = f.echo(4, "back");
  rillettest::EchoResponse resp;
  ASSERT_TRUE(resp.ParseFromString(got.payload));
  EXPECT_EQ(resp.text(), "back");
}

// The time-out's close is a task of its own, not a run on the timer task
// that every deadline waits behind (the close waits for a use of the socket
// in progress, and may release the connection last): a timer due with the
// time-out has fired while the close is still to run.
TEST_P(LoopbackChannelTest, SilentConnectionTimesOutAfterTheServersDelay) {
  auto server = start({.failureDetectionDelay = 2});
  channelFixture f(*server, "");
  f.open();
  rpc::Call& waiting = f.call(1);
  const core::Signal deadlineFired;
  const core::Timer deadline(4s, [deadlineFired] { deadlineFired.Close(); });
  const size_t started = f.tasks.started();
  for (int i = 0; i < 4; ++i) f.clock.Advance(1s);
  EXPECT_TRUE(deadlineFired.Closed());
  ASSERT_EQ(f.tasks.started(), started + 1) << "the close ran on the timer task";
  f.tasks.runNext();
  answer ended = f.next(waiting);
  EXPECT_EQ(ended.kind, rpc::evError);
  EXPECT_NE(ended.err.Message().find("RPC connection timed out: FDD 2s"), std::string::npos) << ended.err.Message();
  EXPECT_EQ(f.nc->st, ended.err);
}

}  // namespace
}  // namespace rillet
