// Our client against our server: calls placed through a stub on a channel
// that dials the loopback server, over TCP and a Unix-domain socket. Unary
// answers, the server's errors of every space as the client reports them, a
// deadline passing while the handler waits (the server's handler sees the
// cancellation), the same calls answered alike by the scripted fake server,
// the payload formats a method asks for, the security levels and the raise a
// refusal asks for, many calls at once on one channel, a channel closed and
// freed while its calls still return, and the binary-log records of both
// sides.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/settings.h"
#include "base/velmor/init.h"
#include "core/context.h"
#include "core/context_done.h"
#include "core/fake_clock.h"
#include "core/fileutil.h"
#include "core/format.h"
#include "core/signal.h"
#include "core/temp_dir.h"
#include "file/logging/blog.pb.h"
#include "net/rpc/binary_log.h"
#include "net/rpc/binary_log_hook.h"
#include "net/rpc/binary_log_queue.h"
#include "net/rpc/call.h"
#include "net/rpc/call_hooks.h"
#include "net/rpc/client.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/registry/registry.h"
#include "net/rpc/common/security-level-insufficient.pb.h"
#include "net/rpc/congestion_monitor.h"
#include "net/rpc/frame_writer.h"
#include "net/rpc/holds.h"
#include "net/rpc/intercept/intercept.h"
#include "net/rpc/response_status.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctypes/token_unit.h"
#include "net/rpc/security_registry.h"
#include "net/rpc/test_scoped_flag.h"
#include "net/rpc/test_scoped_hooks.h"
#include "rillettest/echo.pb.h"
#include "rillettest/echo.rillet.h"
#include "rillettest/formats.pb.h"
#include "rillettest/formats.rillet.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/fake_server.h"
#include "testing/rillet/frame_codec.h"
#include "testing/rillet/loopback_server.h"
#include "testing/rillet/loopback_test_support.h"
#include "testing/rillet/test_security.h"
#include "util/recordio/test_frame_reader.h"
#include "util/status/classify.h"
#include "util/status/space.h"
#include "util/status/status.h"

namespace rillet::clienttest {
namespace {

using namespace std::chrono_literals;

class LoopbackClientTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    server_ = echoServer(GetParam(), dir_, echo_);
    built_ = buildChannel({.protocol = server_->network(), .addrs = {server_->address()}});
    stub_.ClientInit(built_.cc, &rillettest::EchoServiceDesc);
  }
  void TearDown() override {
    (void)built_.cc->Close();
    (void)built_.watcher->Close();
    server_.reset();
  }

  // Echo.Plain with `text` under `ctx`; the call's error.
  core::Error call(const std::string& text, EchoResponse* out,
                   const core::Context& ctx = core::Context::Background()) {
    EchoRequest req;
    req.set_text(text);
    rpc::ClientCallDesc desc;
    desc.MethodName = "/Echo.Plain";
    desc.Request = &req;
    desc.Reply = out;
    return stub_.InternalCall(ctx, std::move(desc)).err;
  }

  core::TempDir dir_{"loopback_client"};
  echoService echo_;
  std::unique_ptr<loopbackServer> server_;
  builtChannel built_;
  rpc::Client stub_;
};

INSTANTIATE_TEST_SUITE_P(Networks, LoopbackClientTest, testing::Values("tcp", "unix"));

TEST_P(LoopbackClientTest, UnaryAnswersAndServerErrorsOfEverySpace) {
  struct errorCase {
    std::string name;
    status::Status st;
    std::string space;  // as the client reports it
  };
  const std::vector<errorCase> cases = {
      {"rpc", rpcstatus::New(rpcstatus::ServerError, "server broke"), "RPC"},
      {"app", rpcstatus::AppErrorStatus(7, "app said no"), "APP"},
      {"zeroapp", rpcstatus::AppErrorStatus(0, "app said zero"), "ZERO_APP"},
      {"canonical", status::New(status::kNotFound, "nothing here"), "generic"},
      {"unknown", status::Status(&unregisteredSpace(), 42, "its own reasons"), "rillet.Private"},
  };
  echo_.plain = [&](const core::Context&, const EchoRequest& req, EchoResponse* resp) -> core::Error {
    for (const errorCase& c : cases) {
      if (c.name == req.text()) return c.st.Err();
    }
    resp->set_text("echo " + req.text());
    return {};
  };
  EchoResponse resp;
  ASSERT_FALSE(call("hello", &resp));
  EXPECT_EQ(resp.text(), "echo hello");
  for (const errorCase& c : cases) {
    SCOPED_TRACE(c.name);
    EchoResponse none;
    const core::Error err = call(c.name, &none);
    std::optional<status::Status> st = status::FromError(err).first;
    ASSERT_TRUE(st.has_value()) << err.Message();
    EXPECT_EQ(st->SpaceName(), c.space);
    EXPECT_EQ(st->code(), c.st.code());
    EXPECT_EQ(st->msg(), c.st.msg());
  }
  EXPECT_EQ(server_->accepted(), 1u);  // one connection for every call
}

TEST_P(LoopbackClientTest, DeadlineWhileTheHandlerWaitsCancelsItOnTheServer) {
  core::FakeClock clock;
  std::latch started(1);
  std::atomic<bool> handlerCanceled{false};
  echo_.plain = [&](const core::Context& ctx, const EchoRequest&, EchoResponse*) -> core::Error {
    started.count_down();
    core::DoneSignal(ctx).Wait();
    handlerCanceled = true;
    return ctx.Err();
  };
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
  core::Error err;
  std::thread caller([&] {
    EchoResponse resp;
    err = call("slow", &resp, ctx);
  });
  started.wait();
  clock.Advance(6s);
  caller.join();
  cancel();
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::DeadlineExceeded)) << err.Message();
  server_->awaitFinished(1);
  EXPECT_TRUE(handlerCanceled.load());
}

// A call whose context was cancelled before its deadline ends as cancelled,
// also when the deadline passes before the call watches its context: its
// deadline timer is armed first. The start interceptor runs in between,
// where the clock is moved past the deadline (the timer fires there).
TEST_P(LoopbackClientTest, ContextCancelledBeforeItsDeadlineEndsTheCallCancelled) {
  core::FakeClock clock;
  auto ic = std::make_shared<intercept::Interceptor>();
  ic->ClientStart.push_back([&clock](const intercept::Params*, intercept::StartCallData*) {
    clock.Advance(6s);
    return intercept::ActionPtr();
  });
  built_.cc->interceptor = std::move(ic);
  auto [parent, cancelParent] = core::WithCancel(core::Context::Background());
  auto [ctx, cancel] = core::WithTimeout(parent, 5s);
  cancelParent();
  EchoResponse resp;
  const core::Error err = call("late", &resp, ctx);
  cancel();
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::Canceled)) << err.Message();
  EXPECT_EQ(server_->handled("/Echo.Plain"), 0);
}

// Parks one chosen task once at one point (a hold point of the core, or
// "client finished" from the call hooks).
struct parking {
  explicit parking(std::string_view point) : point(point) {}

  const std::string_view point;
  std::atomic<std::thread::id> parker{};
  core::Signal parked, gate;

  void at(std::string_view here) {
    const std::thread::id me = std::this_thread::get_id();
    if (here != point || me != parker.load()) return;
    parker = std::thread::id();
    parked.Close();
    gate.Wait();
  }
};

// A call whose deadline came before its context's cancel ends as deadline
// exceeded, whichever of the deadline timer's action and the context's watch
// runs first; a cancel that came first keeps it cancelled (above). The
// deadline is the channel's timeout, so the context's own end is only its
// cancel (or an ancestor's); in the last row it is the context's deadline.
// The timer runs on the thread that moves the clock; the watch on the one
// that cancels. Each parks at its hold point as a row asks, so the other
// action runs first or the cancel comes while the timer waits.
TEST_P(LoopbackClientTest, DeadlineThatCameFirstEndsTheCallDeadlineExceededConcurrent) {
  enum class ender { context, ancestor, contextDeadline };
  const struct {
    const char* name;
    ender what;
    bool watchFirst;  // the watch's action runs while the timer's waits; else the reverse
  } rows[] = {
      {"cancel while the timer's action waits", ender::context, true},
      {"cancel, the timer's action running before the watch's", ender::context, false},
      {"an ancestor's cancel while the timer's action waits", ender::ancestor, true},
      {"an ancestor's cancel, the timer's action first", ender::ancestor, false},
      {"the context's own deadline", ender::contextDeadline, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::FakeClock clock;
    // A channel of the row's own: moving the clock may end its connection.
    builtChannel built = buildChannel({.protocol = server_->network(), .addrs = {server_->address()}});
    built.cc->timeout = 5s;
    rpc::Client stub;
    stub.ClientInit(built.cc, &rillettest::EchoServiceDesc);
    core::Signal handling;
    echo_.plain = [&](const core::Context& ctx, const EchoRequest&, EchoResponse*) -> core::Error {
      handling.Close();
      core::DoneSignal(ctx).Wait();
      return ctx.Err();
    };
    // Shared with the hold point's replacement: a task of the channel may
    // pass a point after the row.
    auto timer = std::make_shared<parking>("deadline timer cancels");
    auto watch = std::make_shared<parking>("parent watch cancels");
    auto hold = rpc::holdPoint().ScopedReplace([timer, watch](std::string_view point) {
      timer->at(point);
      watch->at(point);
    });
    auto [ancestor, cancelAncestor] = core::WithCancel(core::Context::Background());
    auto [ctx, cancel] = row.what == ender::contextDeadline ? core::WithTimeout(ancestor, 5s)
                         : row.what == ender::ancestor      ? core::WithCancel(ancestor)
                                                            : core::WithCancel(core::Context::Background());
    core::Error err;
    std::thread caller([&] {
      EchoResponse resp;
      err = echoPlain(stub, ctx, "late", resp);
    });
    handling.Wait();
    // The deadline passes; the context ends after it.
    auto endContext = [&] {
      if (row.what == ender::ancestor) {
        cancelAncestor();
      } else if (row.what == ender::context) {
        cancel();
      }
    };
    std::thread mover([&] {
      timer->parker = std::this_thread::get_id();
      clock.Advance(6s);
    });
    timer->parked.Wait();
    if (row.watchFirst) {
      endContext();
      timer->gate.Close();
    } else {
      std::thread canceller([&] {
        watch->parker = std::this_thread::get_id();
        endContext();
      });
      if (row.what != ender::contextDeadline) watch->parked.Wait();
      timer->gate.Close();
      mover.join();
      watch->gate.Close();
      canceller.join();
    }
    if (mover.joinable()) mover.join();
    caller.join();
    EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::DeadlineExceeded)) << err.Message();
    watch->gate.Close();
    cancel();
    cancelAncestor();
    server_->awaitFinished(server_->handled("/Echo.Plain"));
    echo_.plain = nullptr;
    (void)built.cc->Close();
    (void)built.watcher->Close();
  }
}

// The same calls answered by the scripted fake server, which writes with the
// test codec what the loopback server answered: the client's results match.
TEST_P(LoopbackClientTest, ScriptedFakeServerGivesTheSameResults) {
  echo_.plain = [](const core::Context&, const EchoRequest& req, EchoResponse* resp) -> core::Error {
    if (req.text() == "refuse") return rpcstatus::AppErrorStatus(7, "not today").Err();
    resp->set_text("echo " + req.text());
    return {};
  };
  auto fake = GetParam() == "unix" ? fakeServer::unix(dir_.File("fake")) : fakeServer::tcp();
  builtChannel toFake = buildChannel({.protocol = fake->network(), .addrs = {fake->address()}});
  rpc::Client fakeStub;
  fakeStub.ClientInit(toFake.cc, &rillettest::EchoServiceDesc);
  const std::vector<std::string> texts = {"hello", "refuse"};
  fake->serve([&](fakeSession& s) {
    if (!s.readRequest().ok() || s.sendUpgradeOK(9) || s.exchangeOptions(9)) return;
    for (size_t i = 0; i < texts.size(); ++i) {
      core::Result<decodedFrame> f = s.readFrame(RPC_Request());
      if (!f.ok()) return;
      RPC_Request req;
      if (!req.ParseFromString(f->header)) return;
      RPC_Response resp;
      resp.set_id(req.id());
      EchoResponse reply;
      if (texts[i] == "refuse") {
        const status::Status st = rpcstatus::AppErrorStatus(7, "not today");
        rpc::marshalStatus(resp, &st, false);
      } else {
        reply.set_text("echo " + texts[i]);
      }
      if (s.sendFrame(0, resp, reply.SerializeAsString())) return;
    }
    s.awaitClose();
  });
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EchoResponse ours, theirs;
    const core::Error ourErr = call(text, &ours);
    EchoRequest req;
    req.set_text(text);
    rpc::ClientCallDesc desc;
    desc.MethodName = "/Echo.Plain";
    desc.Request = &req;
    desc.Reply = &theirs;
    const core::Error theirErr = fakeStub.InternalCall(core::Context::Background(), std::move(desc)).err;
    EXPECT_EQ(static_cast<bool>(ourErr), text == "refuse");
    EXPECT_EQ(ourErr.Message(), theirErr.Message());
    const std::optional<status::Status> ourSt = status::FromError(ourErr).first;
    const std::optional<status::Status> theirSt = status::FromError(theirErr).first;
    EXPECT_TRUE(status::Equal(ourSt ? &*ourSt : nullptr, theirSt ? &*theirSt : nullptr));
    EXPECT_EQ(ours.SerializeAsString(), theirs.SerializeAsString());
  }
  (void)toFake.cc->Close();
  (void)toFake.watcher->Close();
  fake->join();
}

TEST_P(LoopbackClientTest, ConcurrentCallsOnOneChannel) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string text = core::Sprintf("%d/%d", t, i);
        EchoResponse resp;
        const core::Error err = call(text, &resp);
        EXPECT_FALSE(err) << err.Message();
        EXPECT_EQ(resp.text(), text);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(server_->handled("/Echo.Plain"), kThreads * kCalls);
}

// A channel's owner closes and lets the channel go on its own task while a
// call made on it is still returning on another: Close returns without
// waiting for the call, which holds the channel (and the timer and the watch
// reach the call through its share) until its last act. In each row a task
// is parked at the racy moment while the owner is done; the parked task
// then goes on to reach what would otherwise be freed.
TEST_P(LoopbackClientTest, ConcurrentCloseAndDropWhileACallsLastActsRun) {
  const struct {
    const char* name;
    const char* point;
    bool deadline;  // the call's deadline passes meanwhile
    bool parent;    // the caller's context is cancelled meanwhile
  } rows[] = {
      {"deadline timer, the call answered meanwhile", "deadline timer cancels", true, false},
      {"parent watch, the call answered meanwhile", "parent watch cancels", false, true},
      {"caller in its finished hooks", "client finished", false, false},
      {"caller giving its pick back", "channel's pick given back", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::FakeClock clock;
    builtChannel built = buildChannel({.protocol = server_->network(), .addrs = {server_->address()}});
    rpc::Client stub;
    stub.ClientInit(built.cc, &rillettest::EchoServiceDesc);
    // Shared with the hold point's replacement: a task of the channel may
    // still pass a point after the row ends.
    auto park = std::make_shared<parking>(row.point);
    core::Signal handling, answer, answered;
    echo_.plain = [&](const core::Context&, const EchoRequest& req, EchoResponse* resp) -> core::Error {
      handling.Close();
      answer.Wait();
      resp->set_text(req.text());
      return {};
    };
    rpctest::ScopedHooks hooks({{"test", [park, answered](rpc::hookEvent event, rpc::Call&, rpctrace::Payload&) {
                                   if (event == rpc::hookClientResponse) answered.Close();
                                   if (event == rpc::hookClientFinished) park->at("client finished");
                                 }}});
    auto hold = rpc::holdPoint().ScopedReplace([park](std::string_view point) { park->at(point); });
    auto [ctx, cancel] = row.deadline ? core::WithTimeout(core::Context::Background(), 5s)
                                      : core::WithCancel(core::Context::Background());

    const bool callerParks = !row.deadline && !row.parent;
    if (callerParks) answer.Close();
    core::Error err;
    std::thread caller([&] {
      if (callerParks) park->parker = std::this_thread::get_id();
      EchoResponse resp;
      err = echoPlain(stub, ctx, "last", resp);
    });
    std::thread ender;
    if (!callerParks) {
      handling.Wait();
      ender = std::thread([&] {
        park->parker = std::this_thread::get_id();
        if (row.deadline) {
          clock.Advance(6s);
        } else {
          cancel();
        }
      });
    }
    park->parked.Wait();
    // The answer comes while the timer or the watch is parked: the caller
    // then waits in its teardown for them.
    answer.Close();
    answered.Wait();

    std::promise<void> ownerReturns;
    std::future<void> ownerReturned = ownerReturns.get_future();
    std::thread owner([&] {
      (void)built.cc->Close();
      built.cc.reset();
      ownerReturns.set_value();
    });
    // On the real clock (the fake one drives the deadline only), and only a
    // wait for the parked task reaches the bound.
    EXPECT_EQ(ownerReturned.wait_for(20s), std::future_status::ready) << "Close waited for a call's last act";
    park->gate.Close();
    owner.join();
    caller.join();
    if (ender.joinable()) ender.join();
    EXPECT_FALSE(err) << err.Message();
    cancel();
    (void)built.watcher->Close();
    echo_.plain = nullptr;
  }
}

TEST_P(LoopbackClientTest, PayloadFormatsOfTheMethodBothWays) {
  rpctest::ScopedFlag ungated("rpc_compress_only_when_congested", "false");
  rpctest::ScopedFlag fromDescription("rpc_use_compression_format_from_description", "true");
  rillettest::RegisterFormatsServiceDesc();
  formatsService formats;
  server_->serve("Formats", &formats);
  // The format of each response as the client received it.
  std::atomic<int32_t> responseFormat{-1};
  rpctest::ScopedHooks hooks({{"formats", [&](rpc::hookEvent event, rpc::Call& call, rpctrace::Payload&) {
                                 if (event == rpc::hookClientResponse) responseFormat = call.resp->payload_format();
                               }}});
  rpc::Client stub;
  stub.ClientInit(built_.cc, &rillettest::FormatsServiceDesc);
  const std::string text(3000, 'f');
  for (const auto& [method, format] : std::vector<std::pair<std::string, int32_t>>{
           {"Zstd", rpctypes::ZstdCompressed}, {"Brotli", rpctypes::BrotliCompressed}, {"Uncompressed", 0}}) {
    SCOPED_TRACE(method);
    rillettest::FormatsText req, resp;
    req.set_text(text);
    rpc::ClientCallDesc desc;
    desc.MethodName = "/Formats." + method;
    desc.MethodDesc = rpc::LookupMethod("Formats", method);
    ASSERT_NE(desc.MethodDesc, nullptr);
    desc.Request = &req;
    desc.Reply = &resp;
    const core::Error err = stub.InternalCall(core::Context::Background(), std::move(desc)).err;
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(resp.text(), text);
    EXPECT_EQ(formats.requestFormat.load(), format);
    EXPECT_EQ(responseFormat.load(), format);
  }
}

// Formats.<method> through `stub` under a deadline that only a client stuck
// resending reaches.
core::Error callFormats(rpc::Client& stub, const std::string& method, const google::protobuf::Message& req,
                        google::protobuf::Message& resp) {
  rpc::ClientCallDesc desc;
  desc.MethodName = "/Formats." + method;
  desc.MethodDesc = rpc::LookupMethod("Formats", method);
  desc.Request = &req;
  desc.Reply = &resp;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 20s);
  const core::Error err = stub.InternalCall(ctx, std::move(desc)).err;
  cancel();
  return err;
}

// A reply the server cannot encode goes out as a frame without payload that
// names no format: the caller gets the server's encoding error, and the
// connection serves the next calls.
TEST_P(LoopbackClientTest, UnencodableReplyGivesTheServersErrorAndTheConnectionStays) {
  rpctest::ScopedFlag ungated("rpc_compress_only_when_congested", "false");
  rillettest::RegisterFormatsServiceDesc();
  formatsService formats;
  server_->serve("Formats", &formats);
  rpc::Client stub;
  stub.ClientInit(built_.cc, &rillettest::FormatsServiceDesc);
  EchoResponse resp;
  ASSERT_FALSE(call("before", &resp));

  rillettest::FormatsText text;
  text.set_text("x");
  rillettest::FormatsRequired required;
  const core::Error err = callFormats(stub, "Unencodable", text, required);
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::ServerError)) << err.Message();
  EXPECT_NE(err.Message().find("missing required fields: text"), std::string::npos) << err.Message();

  const core::Error after = call("after", &resp);
  EXPECT_FALSE(after) << after.Message();
  EXPECT_EQ(resp.text(), "after");
  EXPECT_EQ(server_->accepted(), 1u);
}

// Monitors a test switches the frame writer between: one whose counters
// cannot be read (counted as congested, so frames are compressed) and one
// that saw no loss (frames go uncompressed). The quiet one's counters read
// the same at every check, so a tick of its own at any later moment still
// finds no loss.
class switchedMonitors {
 public:
  switchedMonitors() {
    {
      core::FakeClock clock;
      quiet_ = rpc::makeHostCongestionMonitor(1, "quiet/snmp", "quiet/netstat", 60s);
      clock.Advance(60s);
    }
    unreadable_ = rpc::makeHostCongestionMonitor(1, "unreadable/snmp", "unreadable/netstat", std::nullopt);
    compressing();
  }
  ~switchedMonitors() { rpc::internal::setCongestionMonitorForTest(nullptr); }
  void compressing() { rpc::internal::setCongestionMonitorForTest(unreadable_.get()); }
  void uncompressed() { rpc::internal::setCongestionMonitorForTest(quiet_.get()); }
  uint32_t quietState() const { return quiet_->state(); }

 private:
  core::Replaceable<core::Result<std::string>(std::string_view)>::Scoped counters_ =
      rpc::internal::counterFileReadOp().ScopedReplace([](std::string_view path) -> core::Result<std::string> {
        if (path == "quiet/snmp") return std::string("Tcp: RetransSegs\nTcp: 0\n");
        if (path == "quiet/netstat") {
          return std::string("TcpExt: TCPSynRetrans TCPDSACKRecv TCPDSACKOfoRecv TCPOrigDataSent\nTcpExt: 0 0 0 0\n");
        }
        return core::New("no counters here");
      });
  std::unique_ptr<rpc::HostCongestionMonitor> quiet_, unreadable_;
};

// The first attempt goes out compressed and is lost with its connection;
// compression is no longer allowed when it is resent on the next one. The
// resend names no format, so the server decodes it and the call succeeds.
TEST_P(LoopbackClientTest, ResendAfterCompressionStoppedNamesNoFormat) {
  switchedMonitors monitors;
  ASSERT_EQ(monitors.quietState(), rpc::uncongestedState);
  rillettest::RegisterFormatsServiceDesc();
  formatsService formats;
  server_->serve("Formats", &formats);
  std::atomic<int> calls{0};
  formats.beforeEcho = [&] {
    if (calls.fetch_add(1) > 0) return;
    monitors.uncompressed();
    server_->closeConnections();
  };
  rpc::Client stub;
  stub.ClientInit(built_.cc, &rillettest::FormatsServiceDesc);
  rillettest::FormatsText req, resp;
  req.set_text(std::string(3000, 'r'));
  const core::Error err = callFormats(stub, "Zstd", req, resp);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.text(), req.text());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(formats.requestFormat.load(), 0);
}

// What the Levels methods saw of their calls' protection.
class levelsService final : public rillettest::LevelsServer {
 public:
  core::Error Private(const core::Context& ctx, const rillettest::FormatsText&, rillettest::FormatsText*) override {
    return seen(ctx, "Private");
  }
  core::Error Raise(const core::Context& ctx, const rillettest::FormatsText&, rillettest::FormatsText*) override {
    rpc::Call* call = serverCallOf(ctx);
    if (call == nullptr || call->SecurityLevel() < 2) {
      status::Status refusal = rpcstatus::New(rpcstatus::InsufficientSecurityClient, "send it encrypted");
      rpc::NeedsBetterSecurityLevel needed;
      needed.set_needed_security_level(rpc::NeedsBetterSecurityLevel::PRIVACY_AND_INTEGRITY);
      EXPECT_FALSE(refusal.SetExtension(rpc::NeedsBetterSecurityLevel::message_set_extension, needed));
      (void)seen(ctx, "Raise");
      return refusal.Err();
    }
    return seen(ctx, "Raise");
  }
  core::Error Signed(const core::Context& ctx, const rillettest::FormatsText&, rillettest::FormatsText*) override {
    return seen(ctx, "Signed");
  }

  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  core::Error seen(const core::Context& ctx, const std::string& method) {
    rpc::Call* call = serverCallOf(ctx);
    std::lock_guard lock(mu_);
    seen_.push_back(core::Sprintf("%s %d", method, call != nullptr ? call->SecurityLevel() : -1));
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// The client's own descriptor of the Levels service: the schema's methods
// with security states of their own. A refusal raises a method's level for as
// long as its descriptor lives, so each run of a test (a repeated one too)
// starts again from the schema's levels. Kept for the whole process, as
// generated descriptors are.
const rpc::ServiceDesc& freshLevelsDesc() {
  struct kept {
    std::unique_ptr<rpc::MethodDesc[]> methods;
    rpc::ServiceDesc sd;
  };
  static std::mutex mu;
  static auto* all = new std::deque<kept>;
  const rpc::ServiceDesc& schema = rillettest::LevelsServiceDesc;
  auto methods = std::make_unique<rpc::MethodDesc[]>(schema.Methods.size());
  for (size_t i = 0; i < schema.Methods.size(); ++i) {
    const rpc::MethodDesc& from = schema.Methods[i];
    rpc::MethodDesc& to = methods[i];
    to.MethodName = from.MethodName;
    to.PackageName = from.PackageName;
    to.ArgumentType = from.ArgumentType;
    to.ResultType = from.ResultType;
    to.StreamType = from.StreamType;
    to.setDefaultLegacyHandlerStreamType = from.setDefaultLegacyHandlerStreamType;
    to.LegacyResponseType = from.LegacyResponseType;
    to.Protocol = from.Protocol;
    to.Deadline = from.Deadline;
    to.DuplicateSuppression = from.DuplicateSuppression;
    to.FailFast = from.FailFast;
    to.ClientLogging = from.ClientLogging;
    to.ServerLogging = from.ServerLogging;
    to.SecurityLevel = from.SecurityLevel;
    to.ServerRequiredSecurityLevel = from.ServerRequiredSecurityLevel;
    to.ResponseFormat = from.ResponseFormat;
    to.RequestFormat = from.RequestFormat;
    to.SecurityLabel = from.SecurityLabel;
    to.EndUserCredsRequested = from.EndUserCredsRequested;
    to.LegacyClientInitialTokens = from.LegacyClientInitialTokens;
    to.LegacyServerInitialTokens = from.LegacyServerInitialTokens;
    to.ClientMaxTokens = from.ClientMaxTokens;
    to.ServerMaxTokens = from.ServerMaxTokens;
    to.OptionalFields = from.OptionalFields;
    to.Handler = from.Handler;
    to.isRegisteredHandler = from.isRegisteredHandler;
    to.Init();
  }
  rpc::ServiceDesc sd = schema;
  sd.Methods = {methods.get(), schema.Methods.size()};
  std::lock_guard held(mu);
  return all->emplace_back(kept{std::move(methods), std::move(sd)}).sd;
}

// The test security layer on both ends: each method's level on the wire,
// and a refusal asking for privacy raising the method's level for good.
TEST(LoopbackSecurityTest, LevelsAndTheRaiseAServerAsksFor) {
  rpc::InitRpc();
  rillettest::RegisterLevelsServiceDesc();
  RegisterTestSecurity("testsec", {3});
  levelsService levels;
  auto server = loopbackServer::tcp();
  server->serve("Levels", &levels);
  builtChannel built = buildChannel({.protocol = "tcp", .security = "testsec", .addrs = {server->address()}});
  rpc::Client stub;
  const rpc::ServiceDesc& levelsDesc = freshLevelsDesc();
  stub.ClientInit(built.cc, &levelsDesc);
  auto call = [&](const std::string& method) {
    rillettest::FormatsText req, resp;
    rpc::ClientCallDesc desc;
    desc.ServiceDesc = &levelsDesc;
    desc.MethodName = "/Levels." + method;
    desc.Request = &req;
    desc.Reply = &resp;
    return stub.InternalCall(core::Context::Background(), std::move(desc)).err;
  };
  EXPECT_FALSE(call("Signed"));
  EXPECT_FALSE(call("Private"));
  EXPECT_EQ(levels.take(), (std::vector<std::string>{"Signed 1", "Private 2"}));

  const core::Error refused = call("Raise");
  EXPECT_TRUE(rpcstatus::IsCode(refused, rpcstatus::InsufficientSecurityClient)) << refused.Message();
  EXPECT_FALSE(call("Raise"));
  EXPECT_EQ(levels.take(), (std::vector<std::string>{"Raise 1", "Raise 2"}));

  (void)built.cc->Close();
  (void)built.watcher->Close();
  server.reset();
  rpc::internal::resetSecurityRegistriesForTest();
}

// The records of one call, both sides in one process, read back from the
// log directory.
TEST(LoopbackBinaryLogTest, BothSidesOfACallAreLogged) {
  rpc::InitRpc();
  rillettest::RegisterEchoServiceDesc();
  core::TempDir dir("loopback_blog");
  rpctest::ScopedFlag blogDir("blog_dir", dir.path());
  rpctest::ScopedFlag toStderr("logtostderr", "true");
  logging::SetInitProbe([] { return true; });
  rpc::binaryInfoLog info;
  std::optional<rpc::logQueue> queue(std::in_place, info);
  echoService echo;
  std::string serverPort, clientPort, encoded;
  {
    rpctest::ScopedHooks hooks({{"binarylog", [&](rpc::hookEvent event, rpc::Call& call, rpctrace::Payload& pay) {
                                   rpc::logCallEvent(*queue, event, call, pay);
                                 }}});
    auto server = loopbackServer::tcp();
    server->serve("Echo", &echo);
    builtChannel built = buildChannel({.protocol = "tcp", .addrs = {server->address()}});
    rpc::Client stub;
    stub.ClientInit(built.cc, &rillettest::EchoServiceDesc);
    EchoRequest req;
    req.set_text(std::string(997, 'q'));
    encoded = req.SerializeAsString();
    ASSERT_EQ(encoded.size(), 1000u);
    EchoResponse resp;
    rpc::ClientCallDesc desc;
    desc.MethodName = "/Echo.Plain";
    desc.Request = &req;
    desc.Reply = &resp;
    ASSERT_FALSE(stub.InternalCall(core::Context::Background(), std::move(desc)).err);
    server->awaitFinished(1);
    serverPort = server->address().substr(server->address().rfind(':') + 1);
    const std::string peer = server->awaitSession(1)->conn().raddr.String();
    clientPort = peer.substr(peer.rfind(':') + 1);
    (void)built.cc->Close();
    (void)built.watcher->Close();
  }
  rpc::flushBinaryLogOf(*queue);
  queue.reset();
  logging::SetInitProbe([] { return velmor::Initialized(); });

  std::map<int32_t, RPC_LogEntry> byType;
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
    if (!f.is_regular_file() || f.is_symlink()) continue;
    core::Result<std::string> content = core::ReadFile(f.path().string());
    ASSERT_TRUE(content.ok());
    core::Result<std::vector<std::string>> raw = recordio::testing::ReadRecords(*content);
    ASSERT_TRUE(raw.ok());
    for (const std::string& r : *raw) {
      file::logging::BinaryLogEntry entry;
      ASSERT_TRUE(entry.ParseFromString(r));
      if (entry.embeddedtype() != "rpc_logentry") continue;
      RPC_LogEntry record;
      ASSERT_TRUE(record.ParseFromString(entry.embeddedmessage()));
      EXPECT_TRUE(byType.emplace(record.type(), record).second) << "twice: " << record.type();
    }
  }
  ASSERT_EQ(byType.size(), 4u);
  for (int32_t type : {RPC_LogEntry::CLIENT_REQUEST, RPC_LogEntry::SERVER_REQUEST}) {
    SCOPED_TRACE(type);
    const RPC_LogEntry& r = byType[type];
    EXPECT_EQ(r.request().method(), "/Echo.Plain");
    EXPECT_EQ(r.bytes(), 1000);  // of which 256 bytes are kept
    EXPECT_EQ(r.payload(), encoded.substr(0, 256));
    EXPECT_EQ(r.payload_type(), "rillettest.EchoRequest");
    EXPECT_EQ(r.peer_ip(), 0x0100007F);
  }
  EXPECT_EQ(std::to_string(byType[RPC_LogEntry::CLIENT_REQUEST].peer_port()), serverPort);
  EXPECT_EQ(std::to_string(byType[RPC_LogEntry::SERVER_REQUEST].peer_port()), clientPort);
  for (int32_t type : {RPC_LogEntry::CLIENT_RESPONSE, RPC_LogEntry::SERVER_RESPONSE}) {
    SCOPED_TRACE(type);
    const RPC_LogEntry& r = byType[type];
    EXPECT_EQ(r.bytes(), 1000);
    EXPECT_EQ(r.payload_type(), "rillettest.EchoResponse");
  }
}

}  // namespace
}  // namespace rillet::clienttest
