// Calls placed through a stub on a channel dialled for real to the scripted
// fake server (no security, wire version 4), which answers requests by their
// ID with frames made by the test codec: unary calls, errors, resends,
// cancellation, legacy streams, the call hook, concurrent calls.
#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/log_init.h"
#include "core/bounded_queue.h"
#include "core/context.h"
#include "core/fake_clock.h"
#include "core/syserror.h"
#include "net/rpc/call.h"
#include "net/rpc/call_hooks.h"
#include "net/rpc/client.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/registry/registry.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/response_status.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/test_scoped_flag.h"
#include "net/rpc/test_scoped_hooks.h"
#include "rillettest/echo.pb.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/fake_server.h"
#include "util/status/status.h"

namespace rpc::drivertest {
namespace {

using namespace std::chrono_literals;

// A safety bound on a wait for a frame the peer reads, far above a loaded
// machine's delay: reached only when the frame never comes.
constexpr std::chrono::seconds kFrameBound{30};

// A request or cancellation the server read.
struct received {
  RPC_Request header;
  std::string payload;
};

// Reads frames until a request or a cancellation (health checks are
// skipped); none once the client has gone.
std::optional<received> nextCall(rillet::fakeSession& s) {
  for (;;) {
    core::Result<rillet::decodedFrame> f = s.readFrame(RPC_Request());
    if (!f.ok()) return std::nullopt;
    received r;
    if (!r.header.ParseFromString(f->header)) return std::nullopt;
    if (r.header.type() != RPC_Request::REQUEST && r.header.type() != RPC_Request::CANCEL_REQUEST) continue;
    r.payload = f->payload;
    return r;
  }
}

bool accept(rillet::fakeSession& s) { return s.readRequest().ok() && !s.sendUpgradeOK(4); }

// A response to the call `id`: `st` in its error fields, `final` as its
// final mark when given.
void answer(rillet::fakeSession& s, uint64_t id, const google::protobuf::Message& reply,
            const ::status::Status* st = nullptr, std::optional<bool> final = std::nullopt) {
  RPC_Response h;
  h.set_type(RPC_Request::REQUEST);
  h.set_id(id);
  if (st != nullptr) marshalStatus(h, st, false);
  if (final.has_value()) h.set_final_response(*final);
  EXPECT_FALSE(s.sendFrame(0, h, reply.SerializeAsString()));
}

// Answers every request with the text of its request until the client goes.
void echoAll(rillet::fakeSession& s) {
  if (!accept(s)) return;
  while (std::optional<received> r = nextCall(s)) {
    if (r->header.type() != RPC_Request::REQUEST) continue;
    rillettest::EchoRequest req;
    EXPECT_TRUE(req.ParseFromString(r->payload));
    rillettest::EchoResponse reply;
    reply.set_text(req.text());
    answer(s, r->header.id(), reply);
  }
}

// Service "S" with the unary method "M" (deadline 5 s) and the legacy
// stream "Stream" of Chunk messages (deadline 5 s), on a channel to the fake
// server; the stub is bound to both.
struct driverFixture {
  driverFixture() {
    InitRpc();
    methods[0].MethodName = "M";
    methods[0].Deadline = 5;
    methods[1].MethodName = "Stream";
    methods[1].Deadline = 5;
    methods[1].StreamType = &rillettest::Chunk::default_instance();
    methods[0].OptionalFields = MDDeadline;
    methods[1].OptionalFields = MDStreamType | MDDeadline;
    for (MethodDesc& m : methods) m.Init();
    sd.ServiceName = "S";
    sd.Methods = methods;
    built = rillet::buildChannel({.protocol = server->network(), .addrs = {server->address()}});
    stub.ClientInit(built.cc, &sd);
  }
  ~driverFixture() {
    (void)built.cc->Close();
    // The server goes first: a dial that reached its listener but was never
    // served waits for the upgrade answer until the listener closes, and the
    // channel's end waits for that dial.
    server.reset();
  }

  ClientCallResult call(std::string method, google::protobuf::Message* reply,
                        core::Context ctx = core::Context::Background(),
                        std::shared_ptr<LegacyStreamQueue> stream = nullptr) {
    ClientCallDesc d;
    d.ServiceDesc = stub.sd;
    for (const MethodDesc& m : methods) {
      if (method == "/S." + m.MethodName) d.MethodDesc = &m;
    }
    d.MethodName = std::move(method);
    d.Request = &request;
    d.Reply = reply;
    d.Stream = std::move(stream);
    return stub.InternalCall(ctx, std::move(d));
  }

  core::FakeClock clock;
  std::unique_ptr<rillet::fakeServer> server = rillet::fakeServer::tcp();
  MethodDesc methods[2];
  ServiceDesc sd;
  rillet::builtChannel built;
  Client stub;
  rillettest::EchoRequest request;
};

// AllowInternalCallStream on for one scope.
class allowStreams {
 public:
  allowStreams() : saved_(AllowInternalCallStream.exchange(true)) {}
  ~allowStreams() { AllowInternalCallStream = saved_; }

 private:
  bool saved_;
};

class CallDriverTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    logging::InitLog();
    InitRpc();
  }
};

std::string decompressZstd(const std::string& in) {
  std::string out(ZSTD_getFrameContentSize(in.data(), in.size()), '\0');
  const size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
  if (ZSTD_isError(n)) return "<not zstd>";
  out.resize(n);
  return out;
}

TEST_F(CallDriverTest, UnaryCallReturnsTheReplyWithTheRequestFormatOfItsDescription) {
  struct row {
    const char* name;
    std::string format;
    bool fromDescription;
    int32_t wantFormat;
  };
  const row rows[] = {
      {"zstd", "ZSTD_COMPRESSED", true, 4},
      {"flag off", "ZSTD_COMPRESSED", false, 0},
      {"lower case", "zstd_compressed", true, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    rpctest::ScopedFlag fromDescription("rpc_use_compression_format_from_description",
                                        r.fromDescription ? "true" : "false");
    rpctest::ScopedFlag gate("rpc_compress_only_when_congested", "false");
    driverFixture f;
    f.methods[0].RequestFormat = r.format;
    std::optional<received> seen;
    f.server->serve([&](rillet::fakeSession& s) {
      if (!accept(s)) return;
      seen = nextCall(s);
      if (!seen.has_value()) return;
      rillettest::EchoResponse reply;
      reply.set_text("pong");
      answer(s, seen->header.id(), reply);
      s.awaitClose();
    });
    f.request.set_text(std::string(200, 'p'));
    rillettest::EchoResponse reply;
    ClientCallResult res = f.call("/S.M", &reply);
    ASSERT_FALSE(res.err) << res.err.Message();
    ASSERT_NE(res.call, nullptr);
    EXPECT_EQ(reply.text(), "pong");
    (void)f.built.cc->Close();
    f.server->join();
    ASSERT_TRUE(seen.has_value());
    const RPC_Request& h = seen->header;
    EXPECT_EQ(h.method(), "/S.M");
    EXPECT_DOUBLE_EQ(h.deadline(), 5);
    EXPECT_EQ(h.payload_format(), r.wantFormat);
    const std::string plain = f.request.SerializeAsString();
    EXPECT_EQ(r.wantFormat == 4 ? decompressZstd(seen->payload) : seen->payload, plain);
    if (r.wantFormat == 4) {
      EXPECT_LT(seen->payload.size(), plain.size());
    }
  }
}

// A method the service descriptor does not know fails before anything is
// sent; without a service descriptor the registry's is searched.
TEST_F(CallDriverTest, MethodIsLookedUpInTheDescriptorOrTheRegistry) {
  driverFixture f;
  int requests = 0;
  f.server->serve([&](rillet::fakeSession& s) {
    if (!accept(s)) return;
    while (std::optional<received> r = nextCall(s)) {
      ++requests;
      answer(s, r->header.id(), rillettest::EchoResponse());
    }
  });
  rillettest::EchoResponse reply;
  ClientCallResult unknown = f.call("/S.Nope", &reply);
  ASSERT_NE(unknown.call, nullptr);
  EXPECT_EQ(unknown.err.Message(), rpcstatus::New(rpcstatus::ClientError, "unknown method Nope").Err().Message());
  EXPECT_EQ(unknown.call->Err().Message(), unknown.err.Message());

  static ServiceDesc registered;
  registered.ServiceName = "DriverTestRegistered";
  registered.Methods = f.methods;
  RegisterServiceDesc("DriverTestRegistered", &registered);
  Client byName;
  byName.ClientInit(f.built.cc, nullptr);
  byName.SetServiceName("DriverTestRegistered");
  ClientCallDesc d;
  d.MethodName = "/DriverTestRegistered.M";
  d.Request = &f.request;
  d.Reply = &reply;
  ClientCallResult found = byName.InternalCall(core::Context::Background(), std::move(d));
  EXPECT_FALSE(found.err) << found.err.Message();
  (void)f.built.cc->Close();
  f.server->join();
  EXPECT_EQ(requests, 1) << "only the registry's method was sent";
}

TEST_F(CallDriverTest, ServerErrorStatusIsTheCallsError) {
  driverFixture f;
  const ::status::Status failed = rpcstatus::AppErrorStatus(7, "m");
  f.server->serve([&](rillet::fakeSession& s) {
    if (!accept(s)) return;
    if (std::optional<received> r = nextCall(s)) answer(s, r->header.id(), rillettest::EchoResponse(), &failed);
    s.awaitClose();
  });
  rillettest::EchoResponse reply;
  ClientCallResult res = f.call("/S.M", &reply);
  const rpcstatus::ApplicationError app = rpcstatus::IsApplicationError(res.err);
  EXPECT_TRUE(app.is_application);
  EXPECT_EQ(app.code, 7);
  EXPECT_EQ(app.message, "m");
  ASSERT_NE(res.call, nullptr);
  EXPECT_EQ(res.call->Err().Message(), res.err.Message());
}

// The three intermediate messages reach the caller's queue in order, then
// the queue ends; the final response is the call's result.
TEST_F(CallDriverTest, LegacyStreamDeliversItsMessagesInOrder) {
  allowStreams allowed;
  driverFixture f;
  f.server->serve([&](rillet::fakeSession& s) {
    if (!accept(s)) return;
    std::optional<received> r = nextCall(s);
    if (!r.has_value()) return;
    EXPECT_TRUE(r->header.streaming());
    for (const char* data : {"one", "two", "three"}) {
      rillettest::Chunk chunk;
      chunk.set_data(data);
      answer(s, r->header.id(), chunk, nullptr, false);
    }
    rillettest::EchoResponse last;
    last.set_text("done");
    answer(s, r->header.id(), last);
    s.awaitClose();
  });
  auto queue = std::make_shared<LegacyStreamQueue>(3);
  rillettest::EchoResponse reply;
  ClientCallResult res = f.call("/S.Stream", &reply, core::Context::Background(), queue);
  EXPECT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(reply.text(), "done");
  for (const char* want : {"one", "two", "three"}) {
    core::Result<std::unique_ptr<google::protobuf::Message>> m = queue->Receive(core::Context::Background());
    ASSERT_TRUE(m.ok());
    auto* chunk = dynamic_cast<rillettest::Chunk*>(m->get());
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->data(), want);
  }
  core::Result<std::unique_ptr<google::protobuf::Message>> end = queue->Receive(core::Context::Background());
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(core::Is(end.error(), core::EndOfInput()));
}

// A caller that stops reading holds the delivery until the call's deadline
// fires; the call then ends with the deadline's status and the caller's
// queue keeps what it took.
TEST_F(CallDriverTest, LegacyStreamOfAStalledCallerEndsAtTheDeadline) {
  allowStreams allowed;
  driverFixture f;
  std::latch finalHandled(1);
  rpctest::ScopedHooks hooks({{"final", [&](hookEvent e, Call&, rpctrace::Payload&) {
                                 if (e == hookClientResponse) finalHandled.count_down();
                               }}});
  f.server->serve([&](rillet::fakeSession& s) {
    if (!accept(s)) return;
    std::optional<received> r = nextCall(s);
    if (!r.has_value()) return;
    for (const char* data : {"one", "two", "three"}) {
      rillettest::Chunk chunk;
      chunk.set_data(data);
      answer(s, r->header.id(), chunk, nullptr, false);
    }
    answer(s, r->header.id(), rillettest::EchoResponse());
    s.awaitClose();
  });
  auto queue = std::make_shared<LegacyStreamQueue>(1);
  rillettest::EchoResponse reply;
  ClientCallResult res;
  std::thread caller([&] { res = f.call("/S.Stream", &reply, core::Context::Background(), queue); });
  finalHandled.wait();
  f.clock.Advance(5s);
  caller.join();
  EXPECT_EQ(res.err.Message(), deadlineExceeded().Message());
  core::Result<std::unique_ptr<google::protobuf::Message>> first = queue->Receive(core::Context::Background());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(dynamic_cast<rillettest::Chunk&>(**first).data(), "one");
  EXPECT_FALSE(queue->Receive(core::Context::Background()).ok());
}

TEST_F(CallDriverTest, LegacyStreamIsRefusedWhileNotAllowed) {
  driverFixture f;
  auto queue = std::make_shared<LegacyStreamQueue>(3);
  rillettest::EchoResponse reply;
  ClientCallResult res = f.call("/S.Stream", &reply, core::Context::Background(), queue);
  EXPECT_EQ(res.call, nullptr);
  EXPECT_EQ(res.err.Message(), errInternalCallStreamNotAllowed().Message());
  core::Result<std::unique_ptr<google::protobuf::Message>> end = queue->Receive(core::Context::Background());
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(core::Is(end.error(), core::EndOfInput()));
}

TEST_F(CallDriverTest, CancelledByItsParentWhileTheServerIsSilent) {
  driverFixture f;
  std::latch requested(1);
  std::promise<void> told;
  std::optional<received> first, cancel;
  f.server->serve([&](rillet::fakeSession& s) {
    if (!accept(s)) return;
    first = nextCall(s);
    requested.count_down();
    cancel = nextCall(s);
    told.set_value();
    s.awaitClose();
  });
  auto [ctx, stop] = core::WithCancel(core::Context::Background());
  rillettest::EchoResponse reply;
  ClientCallResult res;
  std::thread caller([&] { res = f.call("/S.M", &reply, ctx); });
  requested.wait();
  stop();
  caller.join();
  EXPECT_TRUE(rpcstatus::IsCode(res.err, rpcstatus::Canceled)) << res.err.Message();
  // The cancel frame is queued without waiting for its write; closing the
  // channel before the server read it would close the socket under it (the
  // close itself then ends the server's call). The bound only keeps a
  // missing frame from hanging the test.
  EXPECT_EQ(told.get_future().wait_for(kFrameBound), std::future_status::ready);
  (void)f.built.cc->Close();
  f.server->join();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(cancel->header.type(), RPC_Request::CANCEL_REQUEST);
  EXPECT_EQ(cancel->header.id(), first->header.id());
}

// The server closes the connection on the first two requests; the third,
// on the third connection, is answered.
TEST_F(CallDriverTest, ResendsOnRedialledConnectionsUntilAnswered) {
  driverFixture f;
  // The redials wait their back-offs on the channel's tasks, named here so
  // that those waits move the test's time.
  auto named = startTask().ScopedReplace(
      [&f](std::function<void()> fn) { std::thread(f.clock.Driving(std::move(fn))).detach(); });
  f.methods[0].OptionalFields = 0;
  f.request.set_text("again");
  rillettest::EchoResponse reply;
  ClientCallResult res;
  std::thread caller([&] { res = f.call("/S.M", &reply); });
  std::vector<uint64_t> ids;
  for (int session = 0; session < 3; ++session) {
    f.server->serve([&, session](rillet::fakeSession& s) {
      if (!accept(s)) return;
      std::optional<received> r = nextCall(s);
      if (!r.has_value()) return;
      ids.push_back(r->header.id());
      if (session < 2) return;  // closes the connection
      rillettest::EchoResponse answered;
      answered.set_text("third");
      answer(s, r->header.id(), answered);
      s.awaitClose();
    });
    if (session < 2) f.server->join();
  }
  caller.join();
  EXPECT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(reply.text(), "third");
  (void)f.built.cc->Close();
  f.server->join();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[1], ids[0]);
  EXPECT_EQ(ids[2], ids[0]);
}

TEST_F(CallDriverTest, CallHookReplacesTheWholeCall) {
  struct row {
    const char* name;
    std::string service;
    std::string method;
    std::string want;
  };
  const row rows[] = {
      {"renamed", "Search", "/Other.Method", "/Search.Method"},
      {"no service name", "", "/Other.Method", "/Other.Method"},
      {"bare method", "Search", "Method", "/Search."},
  };
  static const core::ContextKey<int> key("hook test value");
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Client stub;
    stub.SetServiceName(r.service);
    std::string seen;
    int value = 0;
    stub.SetCallHook([&](const core::Context& ctx, ClientCallDesc d) {
      seen = d.MethodName;
      if (const int* v = key.Get(ctx)) value = *v;
      return ClientCallResult{nullptr, core::New("from the hook")};
    });
    ClientCallDesc d;
    d.MethodName = r.method;
    ClientCallResult res = stub.InternalCall(core::WithValue(core::Context::Background(), key, 42), std::move(d));
    EXPECT_EQ(res.call, nullptr);
    EXPECT_EQ(res.err.Message(), "from the hook");
    EXPECT_EQ(seen, r.want);
    EXPECT_EQ(value, 42);
  }
}

TEST(CallDriverDeathTest, StubWithoutChannelOrHookIsFatal) {
  logging::InitLog();
  Client stub;
  EXPECT_DEATH(stub.InternalCall(core::Context::Background(), ClientCallDesc{}),
               "rpc: Call.InternalCall with uninitialized Client");
  EXPECT_DEATH(Client::InternalCall(nullptr, core::Context::Background(), ClientCallDesc{}),
               "rpc: Call.InternalCall with uninitialized Client");
}

TEST_F(CallDriverTest, ConcurrentCallsThroughOneStub) {
  driverFixture f;
  f.server->serve(echoAll);
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::latch go(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      for (int k = next++; k < 20; k = next++) {
        rillettest::EchoRequest request;
        request.set_text("call " + std::to_string(k));
        rillettest::EchoResponse reply;
        ClientCallDesc d;
        d.ServiceDesc = f.stub.sd;
        d.MethodName = "/S.M";
        d.Request = &request;
        d.Reply = &reply;
        ClientCallResult res = f.stub.InternalCall(core::Context::Background(), std::move(d));
        if (res.err || reply.text() != request.text()) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace rpc::drivertest
