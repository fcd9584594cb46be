// The loopback server called by a client made of the test codec alone, over
// TCP and over a Unix-domain socket: the upgrade answer and the options,
// unary answers and errors of every space as they travel on the wire, an
// unknown method, a cancel frame ending the handler's context, the
// connection-level frames, duplicate suppression on the same and a new
// connection, a legacy stream's responses, the security layer's levels, the
// payload formats both ways within the client's ceiling and many calls at
// once.
#include "testing/rillet/loopback_server.h"

#include <brotli/decode.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context_done.h"
#include "core/fake_clock.h"
#include "core/temp_dir.h"
#include "net/rpc/call_hooks.h"
#include "net/rpc/response_status.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctypes/token_unit.h"
#include "net/rpc/test_scoped_flag.h"
#include "net/rpc/test_scoped_hooks.h"
#include "rillettest/echo.pb.h"
#include "rillettest/echo.rillet.h"
#include "rillettest/formats.pb.h"
#include "rillettest/formats.rillet.h"
#include "testing/rillet/client_start.h"
#include "testing/rillet/fake_server.h"
#include "testing/rillet/loopback_test_support.h"
#include "testing/rillet/sockets.h"
#include "util/status/space.h"
#include "util/status/status.h"

namespace rillet {
namespace {


struct response {
  RPC_Response header;
  std::string payload;
  int level = 0;
};

// A client of the test codec: the upgrade, the handshake when asked, the
// options, then request frames out and response frames in.
class fakeClient {
 public:
  fakeClient(const loopbackServer& server, std::string protocol = "", int version = 9, int maxFormat = 4)
      : s_(connectLoopback(server.network(), server.address(), &localPort)), level_(protocol.empty() ? 0 : 1) {
    std::string request = core::Sprintf("GET /___rPc_sWiTcH___ HTTP/1.0\nX-Velmor-RpcProtocolVersion: 1.%d\n", version);
    if (!protocol.empty()) {
      request += "X-Velmor-SecurityProtocol: " + protocol + "\nX-Velmor-SecurityVersion: 3 4\n";
    }
    EXPECT_FALSE(s_.send(request + "\n"));
    core::Result<std::string> answer = s_.readRequest();
    EXPECT_TRUE(answer.ok());
    upgradeAnswer = answer.ok() ? *answer : "";
    if (!protocol.empty()) {
      handshake = s_.clientHandshake(protocol);
      if (handshake) return;
    }
    EXPECT_FALSE(s_.sendFrame(0, channelOptionsHeader(), firstClientOptions(maxFormat).SerializeAsString()));
    if (version >= 5) {
      response got = read();
      EXPECT_EQ(got.header.type(), RPC_Request::CHANNEL_OPTIONS);
      EXPECT_TRUE(serverOptions.ParseFromString(got.payload));
      optionsLevel = got.level;
    }
  }

  // A REQUEST frame for `method`.
  void send(uint64_t id, const std::string& method, const google::protobuf::MessageLite& args,
            bool suppressDups = false) {
    sendEncoded(id, method, args.SerializeAsString(), 0, suppressDups);
  }
  // A REQUEST frame whose payload is `payload` in `format`.
  void sendEncoded(uint64_t id, const std::string& method, const std::string& payload, int32_t format,
                   bool suppressDups = false) {
    RPC_Request hdr;
    hdr.set_type(RPC_Request::REQUEST);
    hdr.set_id(id);
    hdr.set_method(method);
    if (suppressDups) hdr.set_suppress_dups(true);
    if (format != 0) hdr.set_payload_format(format);
    sendHeader(hdr, payload);
  }
  // A frame of `type` without payload.
  void sendControl(int32_t type, uint64_t id = 0) {
    RPC_Request hdr;
    hdr.set_type(type);
    hdr.set_id(id);
    sendHeader(hdr, "");
  }
  response read() {
    core::Result<decodedFrame> f = s_.readFrame(RPC_Response());
    EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().Message());
    response out;
    if (!f.ok()) return out;
    EXPECT_TRUE(out.header.ParseFromString(f->header));
    out.payload = f->payload;
    out.level = f->level;
    return out;
  }
  EchoResponse echo(uint64_t id, const std::string& method, const std::string& text, response* raw = nullptr) {
    EchoRequest req;
    req.set_text(text);
    send(id, method, req);
    response got = read();
    EchoResponse out;
    EXPECT_TRUE(out.ParseFromString(got.payload));
    if (raw != nullptr) *raw = std::move(got);
    return out;
  }

  int localPort = 0;  // over TCP
  std::string upgradeAnswer;
  core::Error handshake;
  RPC_ServerChannelOptions serverOptions;
  int optionsLevel = -1;

 private:
  void sendHeader(RPC_Request& hdr, const std::string& payload) {
    if (level_ > 0) {
      RPC_SecurityHeader* sh = hdr.mutable_sec_header();
      sh->set_session_id(kTestSessionID);
      sh->set_protection_type(RPC_SecurityHeader::INTEGRITY_ONLY);
    }
    EXPECT_FALSE(s_.sendFrame(level_, hdr, payload));
  }

  fakeSession s_;
  int level_;
};

// What the call hooks saw of server calls.
struct seenHook {
  rpc::hookEvent event;
  std::string method;
  int64_t payLen;
};

class LoopbackServerTest : public testing::TestWithParam<std::string> {
 protected:
  // The core's hooks are in place before a test replaces them.
  static void SetUpTestSuite() { rpc::InitRpc(); }
  void SetUp() override { server_ = echoServer(GetParam(), dir_, echo_); }
  void TearDown() override { server_.reset(); }

  std::vector<seenHook> seen() {
    std::lock_guard lock(seenMu_);
    return seen_;
  }

  core::TempDir dir_{"loopback"};
  std::mutex seenMu_;
  std::vector<seenHook> seen_;
  rpctest::ScopedHooks hooks_{{{"recorder", [this](rpc::hookEvent event, rpc::Call& call, rpctrace::Payload& pay) {
                                  std::lock_guard lock(seenMu_);
                                  seen_.push_back({event, call.Method(), pay.PayLen});
                                }}}};
  echoService echo_;
  std::unique_ptr<loopbackServer> server_;
};

INSTANTIATE_TEST_SUITE_P(Networks, LoopbackServerTest, testing::Values("tcp", "unix"));

TEST_P(LoopbackServerTest, UpgradeOptionsAndUnaryEcho) {
  fakeClient client(*server_);
  EXPECT_EQ(client.upgradeAnswer, "HTTP/1.0 200 OK\nX-Velmor-RpcProtocolVersion: 1.9\n\n");
  EXPECT_EQ(client.serverOptions.sequence_number(), 0);
  EXPECT_TRUE(client.serverOptions.has_max_payload_format());
  EXPECT_FALSE(client.serverOptions.has_lameduck_mode());
  EXPECT_EQ(client.optionsLevel, 0);
  EXPECT_EQ(server_->awaitSession(1)->clientOptions().max_payload_format().max_format(), 4);

  response first, second;
  EXPECT_EQ(client.echo(0x11, "/Echo.Plain", "hello", &first).text(), "hello");
  EXPECT_EQ(client.echo(0x12, "/rillettest.Echo/Tuned", "again", &second).text(), "tuned again");
  EXPECT_EQ(first.header.id(), 0x11u);
  EXPECT_EQ(first.header.protocol_version(), 2);  // the connection's first response only
  EXPECT_FALSE(second.header.has_protocol_version());
  EXPECT_TRUE(first.header.has_server_id());
  EXPECT_FALSE(rpc::unmarshalStatus(first.header).has_value());
  EXPECT_EQ(server_->handled("/Echo.Plain"), 1);

  // Per call, the request hook before the handler and the response hook
  // after the send.
  server_->awaitFinished(2);
  std::map<std::string, std::vector<std::pair<rpc::hookEvent, int64_t>>> byMethod;
  for (const seenHook& h : seen()) byMethod[h.method].emplace_back(h.event, h.payLen);
  using events = std::vector<std::pair<rpc::hookEvent, int64_t>>;
  EXPECT_EQ(byMethod["/Echo.Plain"], (events{{rpc::hookServerRequest, 7}, {rpc::hookServerResponse, 7}}));
  EXPECT_EQ(byMethod["/rillettest.Echo/Tuned"],
            (events{{rpc::hookServerRequest, 7}, {rpc::hookServerResponse, 13}}));
  EXPECT_EQ(byMethod.size(), 2u);
}

TEST_P(LoopbackServerTest, HandlerErrorsTravelInEverySpace) {
  struct errorCase {
    std::string name;
    status::Status st;
    std::string space;  // as the client reads it back
  };
  const std::vector<errorCase> cases = {
      {"rpc", rpcstatus::New(rpcstatus::ServerError, "server broke"), "RPC"},
      {"app", rpcstatus::AppErrorStatus(7, "app said no"), "APP"},
      {"zeroapp", rpcstatus::AppErrorStatus(0, "app said zero"), "ZERO_APP"},
      {"canonical", status::New(status::kNotFound, "nothing here"), "generic"},
      {"private", status::Status(&unregisteredSpace(), 42, "private reasons"), "rillet.Private"},
  };
  echo_.plain = [&](const core::Context&, const EchoRequest& req, EchoResponse*) -> core::Error {
    for (const errorCase& c : cases) {
      if (c.name == req.text()) return c.st.Err();
    }
    return core::New("a plain error");
  };
  fakeClient client(*server_);
  uint64_t id = 0x100;
  for (const errorCase& c : cases) {
    SCOPED_TRACE(c.name);
    response got;
    client.echo(++id, "/Echo.Plain", c.name, &got);
    std::optional<status::Status> back = rpc::unmarshalStatus(got.header);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->SpaceName(), c.space);
    EXPECT_EQ(back->code(), c.st.code());
    EXPECT_EQ(back->msg(), c.st.msg());
    EXPECT_EQ(got.header.id(), id);
  }
  // An error without a status is the server's fault.
  response plain;
  client.echo(++id, "/Echo.Plain", "other", &plain);
  std::optional<status::Status> back = rpc::unmarshalStatus(plain.header);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->code(), rpcstatus::ServerError);
  EXPECT_EQ(back->msg(), "a plain error");
}

TEST_P(LoopbackServerTest, UnknownMethodsAnswerNoSuchMethod) {
  fakeClient client(*server_);
  for (const std::string method : {"/Echo.Missing", "/Nobody.Plain", "/rillettest.other.Echo/Plain", "garbage"}) {
    SCOPED_TRACE(method);
    EchoRequest req;
    client.send(0x200, method, req);
    response got = client.read();
    std::optional<status::Status> st = rpc::unmarshalStatus(got.header);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->SpaceName(), "RPC");
    EXPECT_EQ(st->code(), rpcstatus::NoSuchMethodClient);
  }
  EXPECT_EQ(server_->handled("/Echo.Missing"), 0);
  // The connection goes on serving.
  EXPECT_EQ(client.echo(0x201, "/Echo.Plain", "still").text(), "still");
}

TEST_P(LoopbackServerTest, CancelFrameEndsTheHandlersContext) {
  std::latch started(1);
  std::atomic<bool> ctxEnded{false};
  echo_.plain = [&](const core::Context& ctx, const EchoRequest&, EchoResponse*) -> core::Error {
    started.count_down();
    core::DoneSignal(ctx).Wait();
    ctxEnded = static_cast<bool>(ctx.Err());
    return rpcstatus::New(rpcstatus::Canceled, "handler gave up").Err();
  };
  fakeClient client(*server_);
  EchoRequest req;
  client.send(0x300, "/Echo.Plain", req);
  started.wait();
  client.sendControl(RPC_Request::CANCEL_REQUEST, 0x301);  // no such call: nothing happens
  client.sendControl(RPC_Request::CANCEL_REQUEST, 0x300);
  response got = client.read();
  EXPECT_EQ(got.header.id(), 0x300u);
  EXPECT_TRUE(ctxEnded.load());
  std::optional<status::Status> st = rpc::unmarshalStatus(got.header);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code(), rpcstatus::Canceled);
}

TEST_P(LoopbackServerTest, ConnectionFramesAreAnswered) {
  fakeClient client(*server_);
  client.sendControl(RPC_Request::HEALTH_CHECK_REQUEST);
  EXPECT_EQ(client.read().header.type(), RPC_Request::HEALTH_CHECK_RESPONSE);
  client.sendControl(RPC_Request::BDP_PING);
  EXPECT_EQ(client.read().header.type(), RPC_Request::BDP_PING_ACK);
  // A plain health check has no answer: the next frame is the call's.
  client.sendControl(RPC_Request::HEALTH_CHECK);
  response got;
  client.echo(0x400, "/Echo.Plain", "after", &got);
  EXPECT_EQ(got.header.type(), 0);
  EXPECT_EQ(got.header.id(), 0x400u);
}

TEST_P(LoopbackServerTest, DuplicatesAreAnsweredFromTheCache) {
  std::atomic<int> runs{0};
  echo_.plain = [&](const core::Context&, const EchoRequest& req, EchoResponse* resp) -> core::Error {
    resp->set_text(req.text() + " #" + std::to_string(++runs));
    return {};
  };
  // The cache is process-wide: every run takes an ID of its own.
  static std::atomic<uint64_t> lastID{0x5000};
  const uint64_t id = ++lastID;
  EchoRequest req;
  req.set_text("once");
  std::vector<std::string> answers;
  {
    fakeClient client(*server_);
    for (int i = 0; i < 2; ++i) {
      client.send(id, "/Echo.Plain", req, /*suppressDups=*/true);
      answers.push_back(client.read().payload);
    }
  }
  fakeClient again(*server_);  // a new connection from the same caller
  again.send(id, "/Echo.Plain", req, /*suppressDups=*/true);
  answers.push_back(again.read().payload);
  // Without the mark the request is handled anew.
  again.send(id, "/Echo.Plain", req);
  answers.push_back(again.read().payload);

  EchoResponse first;
  ASSERT_TRUE(first.ParseFromString(answers[0]));
  EXPECT_EQ(first.text(), "once #1");
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(answers[2], answers[0]);
  EchoResponse fresh;
  ASSERT_TRUE(fresh.ParseFromString(answers[3]));
  EXPECT_EQ(fresh.text(), "once #2");
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(server_->answeredFromCache(), 2);
}

TEST_P(LoopbackServerTest, LegacyStreamSendsNumberedResponses) {
  echo_.legacy = [](const core::Context& ctx, const EchoRequest& req, EchoResponse* resp) -> core::Error {
    rpc::Call* call = serverCallOf(ctx);
    if (call == nullptr) return core::New("no server call");
    for (const std::string part : {"a", "b"}) {
      auto chunk = std::make_unique<rillettest::Chunk>();
      chunk->set_data(req.text() + part);
      call->PayValue = std::move(chunk);
      if (core::Error err = call->SendStreamResponse()) return err;
    }
    resp->set_text("done");
    return {};
  };
  fakeClient client(*server_);
  EchoRequest req;
  req.set_text("part-");
  client.send(0x600, "/Echo.Legacy", req);
  for (int seq = 0; seq < 2; ++seq) {
    response got = client.read();
    EXPECT_EQ(got.header.seqno(), seq);
    EXPECT_TRUE(got.header.has_final_response());
    EXPECT_FALSE(got.header.final_response());
    EXPECT_EQ(got.header.status(), static_cast<int32_t>(rpcstatus::LegacyActive));
    rillettest::Chunk chunk;
    ASSERT_TRUE(chunk.ParseFromString(got.payload));
    EXPECT_EQ(chunk.data(), seq == 0 ? "part-a" : "part-b");
  }
  response last = client.read();
  EXPECT_EQ(last.header.seqno(), 2);
  EXPECT_FALSE(last.header.has_final_response());
  EchoResponse done;
  ASSERT_TRUE(done.ParseFromString(last.payload));
  EXPECT_EQ(done.text(), "done");
}

TEST_P(LoopbackServerTest, SecuredConnectionsProtectOptionsAndResponses) {
  fakeClient client(*server_, "testsec");
  ASSERT_FALSE(client.handshake);
  EXPECT_EQ(client.upgradeAnswer,
            "HTTP/1.0 200 OK\nX-Velmor-RpcProtocolVersion: 1.9\nX-Velmor-Securityversion: 3\n\n");
  EXPECT_EQ(client.optionsLevel, 2);  // options of a secured connection are encrypted
  response got;
  EXPECT_EQ(client.echo(0x700, "/Echo.Plain", "signed", &got).text(), "signed");
  EXPECT_EQ(got.level, 1);  // signed, as the request was

  // A client asking for a protocol the server does not speak is refused.
  fakeClient other(*server_, "othersec");
  EXPECT_TRUE(other.handshake);
}

TEST_P(LoopbackServerTest, OlderClientsGetTheirVersionAndLameDuckIsAnnounced) {
  fakeClient old(*server_, "", 4);  // before the options answer
  EXPECT_EQ(old.upgradeAnswer, "HTTP/1.0 200 OK\nX-Velmor-RpcProtocolVersion: 1.4\n\n");
  EXPECT_EQ(old.echo(0x800, "/Echo.Plain", "old").text(), "old");

  fakeClient client(*server_);
  server_->awaitSession(2);
  server_->announceLameduck(true);
  response ann = client.read();
  ASSERT_EQ(ann.header.type(), RPC_Request::CHANNEL_OPTIONS);
  RPC_ServerChannelOptions opts;
  ASSERT_TRUE(opts.ParseFromString(ann.payload));
  EXPECT_EQ(opts.sequence_number(), 1);
  EXPECT_TRUE(opts.lameduck_mode().in_lameduck());
}

// The payload of a frame in `format`, decoded with the libraries directly.
std::string decoded(int32_t format, const std::string& payload) {
  std::string out(1 << 16, '\0');
  if (format == rpctypes::ZstdCompressed) {
    const size_t n = ZSTD_decompress(out.data(), out.size(), payload.data(), payload.size());
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
  }
  if (format == rpctypes::BrotliCompressed) {
    size_t n = out.size();
    EXPECT_EQ(BrotliDecoderDecompress(payload.size(), reinterpret_cast<const uint8_t*>(payload.data()), &n,
                                      reinterpret_cast<uint8_t*>(out.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    out.resize(n);
    return out;
  }
  EXPECT_EQ(format, 0);
  return payload;
}

TEST_P(LoopbackServerTest, PayloadFormatsBothWays) {
  rpctest::ScopedFlag ungated("rpc_compress_only_when_congested", "false");
  formatsService formats;
  rillettest::RegisterFormatsServiceDesc();
  server_->serve("Formats", &formats);
  const std::string text(3000, 'z');  // worth compressing
  rillettest::FormatsText req;
  req.set_text(text);
  struct formatCase {
    std::string method;
    int clientMax;
    int32_t want;
  };
  const std::vector<formatCase> cases = {
      {"/Formats.Zstd", 4, rpctypes::ZstdCompressed},
      {"/Formats.Zstd", 3, rpctypes::BrotliCompressed},  // the client reads at most brotli
      {"/Formats.Brotli", 4, rpctypes::BrotliCompressed},
      {"/Formats.Uncompressed", 4, 0},
  };
  uint64_t id = 0xB00;
  for (const formatCase& c : cases) {
    SCOPED_TRACE(c.method + " to a client of " + std::to_string(c.clientMax));
    fakeClient client(*server_, "", 9, c.clientMax);
    client.send(++id, c.method, req);
    response got = client.read();
    EXPECT_EQ(got.header.payload_format(), c.want);
    rillettest::FormatsText back;
    ASSERT_TRUE(back.ParseFromString(decoded(got.header.payload_format(), got.payload)));
    EXPECT_EQ(back.text(), text);
  }

  // A request the client compressed is handed to the handler decoded.
  const std::string plain = req.SerializeAsString();
  std::string packed(ZSTD_compressBound(plain.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), 1));
  fakeClient client(*server_);
  client.sendEncoded(++id, "/Formats.Uncompressed", packed, rpctypes::ZstdCompressed);
  response got = client.read();
  EXPECT_FALSE(rpc::unmarshalStatus(got.header).has_value());
  rillettest::FormatsText back;
  ASSERT_TRUE(back.ParseFromString(got.payload));
  EXPECT_EQ(back.text(), text);
}

TEST_P(LoopbackServerTest, ConcurrentCallsOnSeveralConnections) {
  constexpr int kClients = 4;
  constexpr int kCalls = 16;  // sent before any answer is read
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      fakeClient client(*server_);
      for (int i = 0; i < kCalls; ++i) {
        EchoRequest req;
        req.set_text(core::Sprintf("%d/%d", c, i));
        client.send(static_cast<uint64_t>(0xA000 + i), "/Echo.Plain", req);
      }
      std::vector<bool> answered(kCalls, false);
      for (int i = 0; i < kCalls; ++i) {
        response got = client.read();
        const int call = static_cast<int>(got.header.id()) - 0xA000;
        ASSERT_TRUE(call >= 0 && call < kCalls);
        EXPECT_FALSE(answered[static_cast<size_t>(call)]);
        answered[static_cast<size_t>(call)] = true;
        EchoResponse resp;
        ASSERT_TRUE(resp.ParseFromString(got.payload));
        EXPECT_EQ(resp.text(), core::Sprintf("%d/%d", c, call));
      }
    });
  }
  for (std::thread& t : clients) t.join();
  server_->awaitFinished(kClients * kCalls);
  EXPECT_EQ(server_->handled("/Echo.Plain"), kClients * kCalls);
}

// The threads of this process.
size_t processThreads() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// The names of this process's threads, for a failure's message.
std::string threadNames() {
  std::string names;
  DIR* d = ::opendir("/proc/self/task");
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names += name + " ";
  }
  ::closedir(d);
  return names;
}

// A client that sends calls and never reads their answers, then goes: the
// calls end, their handler threads end and the server lets the session go.
TEST_P(LoopbackServerTest, CallsOfAClientThatGoesEndWithTheirThreads) {
  constexpr int kCalls = 40;
  std::latch handled(kCalls + 1);
  // Answers that fill the socket: 40 MiB in all, far beyond what a loopback
  // socket's buffers take (a few MiB), so most handlers wait. The calls
  // themselves are small.
  const std::string answer(1 << 20, 'n');
  echo_.plain = [&](const core::Context&, const EchoRequest& req, EchoResponse* resp) -> core::Error {
    resp->set_text(req.text() == "first" ? req.text() : answer);
    handled.count_down();
    return {};
  };
  {
    // A first client that comes and goes starts whatever the process starts
    // once (the timer task, the server's own helpers) before the count.
    fakeClient first(*server_);
    EXPECT_EQ(first.echo(0xBFFF, "/Echo.Plain", "first").text(), "first");
  }
  ASSERT_TRUE(server_->awaitSessionsHeld(0, std::chrono::seconds(60)));
  const size_t before = processThreads();
  {
    fakeClient client(*server_);
    EchoRequest req;
    req.set_text("fill");
    for (int i = 0; i < kCalls; ++i) client.send(static_cast<uint64_t>(0xC000 + i), "/Echo.Plain", req);
    handled.wait();
    EXPECT_GT(processThreads(), before + 5);  // handlers wait to write their answers
  }
  ASSERT_TRUE(server_->awaitSessionsHeld(0, std::chrono::seconds(60)));
  EXPECT_EQ(server_->awaitSession(2), nullptr);
  // The reader and the handler threads are gone. A handler thread that
  // closed the pool itself was let go detached, so its end is awaited
  // (bounded) here.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (processThreads() > before && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_EQ(processThreads(), before) << threadNames();
}

// A connection that never upgrades is closed at the bound; one that did is
// kept past it.
TEST_P(LoopbackServerTest, ConnectionThatNeverUpgradesIsClosedAtTheBound) {
  core::FakeClock clock;
  server_.reset();  // made again under the fake clock, on the same address
  server_ = echoServer(GetParam(), dir_, echo_);
  fakeSession silent(connectLoopback(server_->network(), server_->address()));
  std::shared_ptr<loopbackSession> waiting = server_->awaitSession(1);
  fakeClient upgraded(*server_);
  // Answered by the session's frame reader, which starts once the session
  // counts the upgrade done: the client's read of the server's options comes
  // before that, and a bound passed in between would close this one too.
  EXPECT_EQ(upgraded.echo(0xCFF, "/Echo.Plain", "upgraded").text(), "upgraded");
  clock.Advance(kUpgradeBound - std::chrono::nanoseconds(1));
  EXPECT_FALSE(waiting->ended());
  clock.Advance(std::chrono::nanoseconds(1));
  waiting->join();
  EXPECT_TRUE(waiting->ended());
  EXPECT_FALSE(silent.readExactly(1).ok());  // the server closed it
  EXPECT_EQ(upgraded.echo(0xD00, "/Echo.Plain", "still here").text(), "still here");
}

// Version headers the server refuses: it answers nothing and closes.
TEST_P(LoopbackServerTest, MalformedVersionsAreRefused) {
  for (const std::string version : {"1.-5", "1.99999999999", "1.", "2.9"}) {
    SCOPED_TRACE(version);
    fakeSession s(connectLoopback(server_->network(), server_->address()));
    ASSERT_FALSE(s.send("GET /___rPc_sWiTcH___ HTTP/1.0\nX-Velmor-RpcProtocolVersion: " + version + "\n\n"));
    EXPECT_FALSE(s.readExactly(1).ok());
  }
  // A well-formed one is still answered.
  fakeClient client(*server_);
  EXPECT_EQ(client.upgradeAnswer, "HTTP/1.0 200 OK\nX-Velmor-RpcProtocolVersion: 1.9\n\n");
}

}  // namespace
}  // namespace rillet
