// Calls placed through a stub while the loopback servers change under the
// channel: backends announcing lame duck and ending it, one closing its
// connections and the channel redialling it, a server that stops answering
// after asking for a short failure-detection delay, and the payload format
// ceiling the client announces bounding what a server sends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/context_done.h"
#include "core/fake_clock.h"
#include "core/temp_dir.h"
#include "net/rpc/call.h"
#include "net/rpc/call_hooks.h"
#include "net/rpc/client.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/registry/registry.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctypes/token_unit.h"
#include "net/rpc/test_scoped_flag.h"
#include "net/rpc/test_scoped_hooks.h"
#include "rillettest/echo.pb.h"
#include "rillettest/echo.rillet.h"
#include "rillettest/failfast.pb.h"
#include "rillettest/failfast.rillet.h"
#include "rillettest/formats.pb.h"
#include "rillettest/formats.rillet.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/loopback_server.h"
#include "testing/rillet/loopback_test_support.h"

namespace rillet::placedtest {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

// Round robin over the backends that are up and not lame duck, keeping what
// the channel told it so that a test can wait for it.
class watchedBalancer final : public roundRobinBalancer, public rpc::Lameducker {
 public:
  void Up(const rpc::netAddr& addr) override {
    roundRobinBalancer::Up(addr);
    record("Up " + addr);
  }
  void Down(const rpc::netAddr& addr) override {
    roundRobinBalancer::Down(addr);
    record("Down " + addr);
  }
  void EnterLameduck(const rpc::netAddr& addr) override {
    roundRobinBalancer::Down(addr);
    record("EnterLameduck " + addr);
  }
  void ExitLameduck(const rpc::netAddr& addr) override {
    roundRobinBalancer::Up(addr);
    record("ExitLameduck " + addr);
  }

  // Waits until `n` events are held and takes them, oldest first.
  Events take(size_t n) {
    std::unique_lock held(mu_);
    cv_.wait(held, [&] { return events_.size() >= n; });
    Events out(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }

 private:
  void record(std::string event) {
    std::lock_guard held(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  Events events_;  // under mu_
};

// A channel to `addrs` with its real tasks, closed before it goes.
struct placedChannel {
  placedChannel(const std::string& network, std::vector<std::string> addrs,
                std::shared_ptr<rpc::ConcurrencySafeBalancer> balancer = {})
      : built(buildChannel({.protocol = network, .addrs = std::move(addrs), .balancer = std::move(balancer)})) {}
  ~placedChannel() {
    (void)built.cc->Close();
    (void)built.watcher->Close();
  }
  // Takes and releases the channel's lock: a state change that was under
  // way (a balancer event, then the health value it leads to) has ended.
  void settle() {
    if (built.cc->lock()) built.cc->unlock();
  }
  builtChannel built;
};

// `method` of `stub`'s service with a request of `text`; the call's error.
template <typename Request, typename Reply>
core::Error place(rpc::Client& stub, const std::string& method, const std::string& text, Reply* reply,
                  const core::Context& ctx = core::Context::Background()) {
  Request req;
  req.set_text(text);
  rpc::ClientCallDesc desc;
  desc.MethodName = method;
  desc.Request = &req;
  desc.Reply = reply;
  return stub.InternalCall(ctx, std::move(desc)).err;
}

class LoopbackPlacedCallsTest : public testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    rpc::InitRpc();
    rillettest::RegisterEchoServiceDesc();
  }

  // A server of Echo named `name` (its socket's file name on "unix").
  std::unique_ptr<loopbackServer> start(const std::string& name, loopbackOptions options = {}) {
    auto server = GetParam() == "unix" ? loopbackServer::unix(dir_.File(name), std::move(options))
                                       : loopbackServer::tcp(std::move(options));
    server->serve("Echo", &echo_);
    return server;
  }
  core::Error echo(rpc::Client& stub, const std::string& text) {
    EchoResponse resp;
    core::Error err = place<EchoRequest>(stub, "/Echo.Plain", text, &resp);
    if (!err && resp.text() != text) return core::Errorf("echoed %q for %q", resp.text(), text);
    return err;
  }

  core::TempDir dir_{"loopback_placed"};
  echoService echo_;
};

INSTANTIATE_TEST_SUITE_P(Networks, LoopbackPlacedCallsTest, testing::Values("tcp", "unix"));

// Two backends: calls leave a lame-duck backend alone and come back to it
// when it ends lame duck; with both lame duck the channel's health says so;
// a backend that closes its connections is redialled (the back-off waits on
// the fake clock) and takes calls again.
TEST_P(LoopbackPlacedCallsTest, LameDuckAndRedialWhilePlacingCalls) {
  core::FakeClock clock;
  auto a = start("a");
  auto b = start("b");
  const std::string addrA = a->address(), addrB = b->address();
  auto balancer = std::make_shared<watchedBalancer>();
  placedChannel ch(GetParam(), {addrA, addrB}, balancer);
  rpc::Client stub;
  stub.ClientInit(ch.built.cc, &rillettest::EchoServiceDesc);
  health::Watcher& health = ch.built.cc->HealthWatcher();

  Events first = balancer->take(2);
  std::sort(first.begin(), first.end());
  Events both = {"Up " + addrA, "Up " + addrB};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(first, both);

  int sent = 0;
  auto placeCalls = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const core::Error err = echo(stub, "call " + std::to_string(++sent));
      EXPECT_FALSE(err) << err.Message();
    }
  };
  auto handled = [&] { return std::pair{a->handled("/Echo.Plain"), b->handled("/Echo.Plain")}; };
  using counts = std::pair<int64_t, int64_t>;
  placeCalls(4);
  EXPECT_EQ(handled(), counts(2, 2));

  a->announceLameduck(true);
  EXPECT_EQ(balancer->take(1), Events{"EnterLameduck " + addrA});
  ch.settle();
  EXPECT_FALSE(health.Err());  // b still takes calls
  placeCalls(4);
  EXPECT_EQ(handled(), counts(2, 6));

  b->announceLameduck(true);
  EXPECT_EQ(balancer->take(1), Events{"EnterLameduck " + addrB});
  ch.settle();
  EXPECT_EQ(health.Err(), rpc::statusLameduck());

  a->announceLameduck(false);
  EXPECT_EQ(balancer->take(1), Events{"ExitLameduck " + addrA});
  ch.settle();
  EXPECT_FALSE(health.Err());
  placeCalls(2);
  EXPECT_EQ(handled(), counts(4, 6));

  // a closes: it goes down, the channel redials it and it takes the next
  // calls (b is still lame duck).
  // The back-offs among the clock's waits: over tcp the connection
  // monitor's purge task (started by the first closed connection) waits on
  // it too, for longer.
  auto backoffs = [&] {
    std::vector<core::Duration> found;
    std::ranges::copy_if(clock.waits(), std::back_inserter(found),
                         [](core::Duration d) { return d <= rpc::maxRetryDelay; });
    return found;
  };
  const size_t backoffsBefore = backoffs().size();
  a->closeConnections();
  // The redial's back-off waits on the dialer's task until the test moves
  // time past it.
  ASSERT_TRUE(clock.AwaitBlockedWithin(rpc::maxRetryDelay));
  ASSERT_EQ(backoffs().size(), backoffsBefore + 1);
  clock.Advance(backoffs().back());
  EXPECT_EQ(balancer->take(2), (Events{"Down " + addrA, "Up " + addrA}));
  EXPECT_EQ(a->accepted(), 2u);
  EXPECT_EQ(backoffs().size(), backoffsBefore + 1);  // the redial's back-off
  placeCalls(2);
  EXPECT_EQ(handled(), counts(6, 6));
  EXPECT_EQ(b->accepted(), 1u);
}

// Waits, for a method that fails fast, until its context ends.
class failFastWaiter final : public rillettest::FailFastServer {
 public:
  core::Error Wait(const core::Context& ctx, const rillettest::FailFastText&, rillettest::FailFastText*) override {
    started.count_down();
    core::DoneSignal(ctx).Wait();
    canceled = true;
    return ctx.Err();
  }
  std::latch started{1};
  std::atomic<bool> canceled{false};
};

// The server asks for a failure-detection delay of 2 s, then its handler
// never answers: after 4 s of fake time without a read the client closes the
// connection and the call in flight (one that fails fast, so it is not sent
// again on the next connection) fails with the time-out; the handler's
// context ends when the server sees the connection go.
TEST_P(LoopbackPlacedCallsTest, SilentServerFailsTheCallInFlight) {
  core::FakeClock clock;
  rillettest::RegisterFailFastServiceDesc();
  failFastWaiter waiter;
  auto server = start("s", {.failureDetectionDelay = 2});
  server->serve("FailFast", &waiter);
  placedChannel ch(GetParam(), {server->address()});
  rpc::Client echoStub, stub;
  echoStub.ClientInit(ch.built.cc, &rillettest::EchoServiceDesc);
  stub.ClientInit(ch.built.cc, &rillettest::FailFastServiceDesc);
  // The server's options come before this answer: the delay is in force.
  ASSERT_FALSE(echo(echoStub, "first"));

  core::Error err;
  std::thread caller([&] {
    rillettest::FailFastText resp;
    err = place<rillettest::FailFastText>(stub, "/FailFast.Wait", "silent", &resp);
  });
  waiter.started.wait();
  for (int i = 0; i < 4; ++i) clock.Advance(1s);
  caller.join();
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::Unreachable)) << err.Message();
  EXPECT_NE(err.Message().find("RPC connection timed out: FDD 2s"), std::string::npos) << err.Message();
  server->awaitFinished(2);  // the first call and the silent one
  EXPECT_TRUE(waiter.canceled.load());
  EXPECT_EQ(server->handled("/FailFast.Wait"), 1);
}

// A server whose own ceiling is zstd answers a method asking for zstd in
// the highest format the client announced: the announcement follows the
// client's compression switches.
TEST_P(LoopbackPlacedCallsTest, ServerKeepsToTheCeilingTheClientAnnounces) {
  rpctest::ScopedFlag ungated("rpc_compress_only_when_congested", "false");
  rpctest::ScopedFlag fromDescription("rpc_use_compression_format_from_description", "true");
  rillettest::RegisterFormatsServiceDesc();
  formatsService formats;
  std::atomic<int32_t> responseFormat{-1};
  rpctest::ScopedHooks hooks({{"formats", [&](rpc::hookEvent event, rpc::Call& call, rpctrace::Payload&) {
                                 if (event == rpc::hookClientResponse) responseFormat = call.resp->payload_format();
                               }}});
  struct ceilingCase {
    std::string zstd, brotli;  // the client's switches
    int32_t announced;
  };
  const std::vector<ceilingCase> cases = {
      {"true", "false", rpctypes::ZstdCompressed},
      {"false", "true", rpctypes::BrotliCompressed},
  };
  int n = 0;
  for (const ceilingCase& c : cases) {
    SCOPED_TRACE(c.announced);
    rpctest::ScopedFlag zstd("rpc_zstd_compression_enabled", c.zstd);
    rpctest::ScopedFlag brotli("rpc_brotli_compression_enabled", c.brotli);
    auto server = GetParam() == "unix"
                      ? loopbackServer::unix(dir_.File("f" + std::to_string(++n)),
                                             {.maxPayloadFormat = rpctypes::ZstdCompressed})
                      : loopbackServer::tcp({.maxPayloadFormat = rpctypes::ZstdCompressed});
    server->serve("Formats", &formats);
    placedChannel ch(GetParam(), {server->address()});
    rpc::Client stub;
    stub.ClientInit(ch.built.cc, &rillettest::FormatsServiceDesc);
    const std::string text(3000, 'c');
    rillettest::FormatsText resp;
    const core::Error err = place<rillettest::FormatsText>(stub, "/Formats.Zstd", text, &resp);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(resp.text(), text);
    EXPECT_EQ(server->awaitSession(1)->clientOptions().max_payload_format().max_format(), c.announced);
    EXPECT_EQ(responseFormat.load(), c.announced);
  }
}

}  // namespace
}  // namespace rillet::placedtest
