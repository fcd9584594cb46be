// Bidirectional streams between our client and the loopback server's stream
// side, over TCP and a Unix-domain socket: an echo under message tokens in
// both directions with the server watching every header, byte tokens with
// and without grace, the server reading to the end of the client's data and
// ending after its own, aborts from either side, a half-close waiting while
// the stream is aborted, a send lacking tokens once the server ended the
// stream, a session ending on its own under a stream's tasks,
// the automatic window following the connection's target window, eight
// streams at once on one connection, and a client connecting while the
// stream side is torn down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/context_done.h"
#include "core/duration.h"
#include "core/format.h"
#include "core/signal.h"
#include "core/syserror.h"
#include "core/temp_dir.h"
#include "net/rpc/bdp_estimator.h"
#include "net/rpc/call_monitors.h"
#include "net/rpc/client.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/health_checker.h"
#include "net/rpc/holds.h"
#include "net/rpc/intercept/intercept.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctypes/stream.h"
#include "net/rpc/stream.h"
#include "net/rpc/stream.pb.h"
#include "net/rpc/stream_test_support.h"
#include "net/rpc/test_scoped_flag.h"
#include "net/rpc/test_scoped_hooks.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/loopback_server.h"
#include "testing/rillet/loopback_stream.h"
#include "testing/rillet/loopback_test_support.h"
#include "util/status/status.h"

namespace rillet::streamtest {
namespace {

using Lines = std::vector<std::string>;

// A descriptor named `name` with the unit and initial limits of both
// directions (rpc::streamtest::setLimits). Kept for the whole process, as
// generated descriptors are: the calls of both sides refer to it, and the
// last of them may end after the test.
const rpc::StreamDesc& limited(const char* name, const char* unit, int64_t client, int64_t server) {
  static std::mutex mu;
  static auto* kept = new std::deque<rpc::StreamDesc>;
  std::lock_guard held(mu);
  rpc::StreamDesc& desc = kept->emplace_back();
  rpc::streamtest::setLimits(desc, name, unit, client, server);
  return desc;
}

template <class M>
M withText(const std::string& text) {
  M m;
  m.set_text(text);
  return m;
}

// The text of the next message taken from `s` (M is the type the other side
// sends), or "error: " and the error.
template <class M>
std::string next(rpctypes::Stream& s) {
  M m;
  if (core::Error err = s.RecvProto(&m)) return "error: " + err.Message();
  return m.text();
}
std::string fromServer(rpctypes::Stream& s) { return next<EchoResponse>(s); }
std::string fromClient(rpctypes::Stream& s) { return next<EchoRequest>(s); }

bool ended(const core::Error& err) { return core::Is(err, core::EndOfInput()); }

// Echoes every message until the client's end of data.
core::Error echoAll(const core::Context&, rpctypes::Stream& s) {
  for (;;) {
    EchoRequest in;
    if (core::Error err = s.RecvProto(&in)) return ended(err) ? core::Error() : err;
    if (core::Error err = s.SendProto(withText<EchoResponse>(in.text()))) return err;
  }
}

rpc::streamImpl& impl(rpctypes::Stream& s) { return dynamic_cast<rpc::streamImpl&>(s); }

class LoopbackStreamTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    server_ = echoServer(GetParam(), dir_, echo_);
    streams_ = std::make_unique<loopbackStreams>(*server_);
    // The process's schema descriptors are set up here, before the channel's
    // dialer and the first stream's call do it on two threads at once inside
    // the schema library, where the race detector cannot see its locking.
    (void)RPC_Request::descriptor();
    built_ = buildChannel({.protocol = server_->network(), .addrs = {server_->address()}});
    stub_.ClientInit(built_.cc, nullptr);
    stub_.SetServiceName("Echo");
  }
  void TearDown() override {
    (void)built_.cc->Close();
    (void)built_.watcher->Close();
    streams_.reset();
    server_.reset();
  }

  std::shared_ptr<rpctypes::Stream> open(const std::string& method, const rpc::StreamDesc& desc,
                                         const core::Context& ctx = core::Context::Background()) {
    return stub_.NewStream(ctx, method, desc, {});
  }

  core::TempDir dir_{"loopback_stream"};
  echoService echo_;
  std::unique_ptr<loopbackServer> server_;
  std::unique_ptr<loopbackStreams> streams_;
  builtChannel built_;
  rpc::Client stub_;
};

INSTANTIATE_TEST_SUITE_P(Networks, LoopbackStreamTest, testing::Values("tcp", "unix"));

// A hundred messages echoed under message tokens, five each way: every
// message comes back in order, every header arrives numbered in turn, and at
// no point has either side more data messages out than five plus the
// tokens the other side had granted it by then.
TEST_P(LoopbackStreamTest, HundredMessageEchoUnderFiveTokensEachWay) {
  constexpr int kMessages = 100;
  const rpc::StreamDesc& desc = limited("Counted", "MESSAGE", 5, 5);
  struct event {
    bool fromClient;
    rpc::StreamHeader h;
  };
  // Shared with the observer, which may see a frame after the test body.
  struct eventLog {
    std::mutex mu;
    std::vector<event> events;
  };
  auto log = std::make_shared<eventLog>();
  streams_->observe([log](uint64_t, bool fromClient, const rpc::StreamHeader& h) {
    std::lock_guard held(log->mu);
    log->events.push_back({fromClient, h});
  });
  streams_->handle("/Echo.Counted", echoAll, &desc);

  std::shared_ptr<rpctypes::Stream> s = open("/Echo.Counted", desc);
  core::Error sendErr;
  std::thread sender([&] {
    for (int i = 0; i < kMessages && !sendErr; ++i) sendErr = s->SendProto(withText<EchoRequest>(std::to_string(i)));
    if (!sendErr) sendErr = s->CloseSend();
  });
  Lines got, want;
  for (int i = 0; i < kMessages; ++i) {
    got.push_back(fromServer(*s));
    want.push_back(std::to_string(i));
  }
  got.push_back(fromServer(*s));
  want.push_back("error: EOF");
  sender.join();
  EXPECT_FALSE(sendErr);
  EXPECT_EQ(got, want);
  streams_->awaitEnded(1);

  std::lock_guard held(log->mu);
  const std::vector<event>& events = log->events;
  int64_t clientSeq = 0, serverSeq = 0, clientData = 0, serverData = 0, toClient = 0, toServer = 0;
  for (const event& e : events) {
    SCOPED_TRACE(e.h.ShortDebugString());
    EXPECT_EQ(e.h.sequence(), e.fromClient ? clientSeq++ : serverSeq++);
    if (e.fromClient) {
      toServer += e.h.tokens();
      if (!e.h.pure_control_message()) {
        ++clientData;
        EXPECT_LE(clientData, 5 + toClient);
      }
    } else {
      toClient += e.h.tokens();
      if (!e.h.pure_control_message()) {
        ++serverData;
        EXPECT_LE(serverData, 5 + toServer);
      }
    }
  }
  EXPECT_EQ(clientData, kMessages);
  EXPECT_EQ(serverData, kMessages);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].h.initial_client_tokens(), 5);
  EXPECT_EQ(events[0].h.initial_server_tokens(), 5);
}

// A client limit of 10 bytes and a 22-byte message. Under grace mode it goes
// out while the balance is positive and leaves it negative, and so does the
// server's 22-byte answer under its own limit of 10; without grace (the
// flag off, or tokens of plain bytes) it can never go out: the stream ends
// with "not enough tokens" on both sides.
TEST_P(LoopbackStreamTest, ByteTokensWithAndWithoutGrace) {
  const std::string twenty(20, 'x');
  const std::string hopeless = "error: " + rpc::abortStatus(rpc::errInsufficientQuota()).Err().Message();
  const struct {
    const char* name;
    const char* unit;
    const char* graceFlag;
    bool sent;
  } kCases[] = {
      {"grace", "BYTEGRACE", "true", true},
      {"grace mode off", "BYTEGRACE", "false", false},
      {"bytes", "BYTE", "true", false},
  };
  int64_t ended = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const rpc::StreamDesc& desc = limited(c.name, c.unit, 10, 10);
    rpctest::ScopedFlag grace("rpc_enable_grace_mode", c.graceFlag);
    Lines serverGot;
    std::pair<int64_t, bool> serverQuota;
    const std::string method = core::Sprintf("/Echo.%s", c.name);
    streams_->handle(method, [&](const core::Context&, rpctypes::Stream& s) -> core::Error {
      for (;;) {
        serverGot.push_back(fromClient(s));
        if (serverGot.back().starts_with("error: ")) break;
      }
      if (serverGot.back() != "error: EOF") return {};
      core::Error err = s.SendProto(withText<EchoResponse>(twenty));
      serverQuota = s.SendQuota();
      return err;
    }, &desc);
    std::shared_ptr<rpctypes::Stream> s = open(method, desc);
    const core::Error err = s->SendProto(withText<EchoRequest>(twenty));
    if (c.sent) {
      EXPECT_FALSE(err);
      EXPECT_EQ(s->SendQuota(), std::make_pair(int64_t{10 - 22}, true));
      EXPECT_FALSE(s->CloseSend());
      EXPECT_EQ(fromServer(*s), twenty);
      EXPECT_EQ(fromServer(*s), "error: EOF");
    } else {
      EXPECT_EQ(err.Message(), "not enough tokens");
      EXPECT_EQ("error: " + s->CloseSend().Message(), hopeless);
    }
    streams_->awaitEnded(++ended);
    if (c.sent) {
      EXPECT_EQ(serverGot, (Lines{twenty, "error: EOF"}));
      EXPECT_EQ(serverQuota, std::make_pair(int64_t{10 - 22}, true));
    } else {
      EXPECT_EQ(serverGot, Lines{hopeless});
    }
  }
}

// The client sends three messages and half-closes before the server reads
// any: the server's receives return the three, then EOF. The server then
// sends two and its handler ends: the client reads the two, then the
// handler's end (EOF when it succeeded, its status when it failed).
TEST_P(LoopbackStreamTest, EachSideReadsTheOthersDataBeforeItsEnd) {
  const status::Status appNo = rpcstatus::AppErrorStatus(7, "app said no");
  const struct {
    const char* name;
    core::Error end;
    std::string last;
  } kCases[] = {
      {"handler succeeds", {}, "error: EOF"},
      {"handler fails with an APP status", appNo.Err(), "error: " + appNo.Err().Message()},
  };
  int64_t ended = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::latch closed(1);
    Lines serverGot;
    streams_->handle("/Echo.Talk", [&](const core::Context&, rpctypes::Stream& s) -> core::Error {
      closed.wait();
      for (;;) {
        serverGot.push_back(fromClient(s));
        if (serverGot.back().starts_with("error: ")) break;
      }
      for (const char* text : {"x", "y"}) {
        if (core::Error err = s.SendProto(withText<EchoResponse>(text))) return err;
      }
      return c.end;
    });
    std::shared_ptr<rpctypes::Stream> s = open("/Echo.Talk", rillettest::EchoServiceDesc.Streams[0]);
    for (const char* text : {"a", "b", "c"}) ASSERT_FALSE(s->SendProto(withText<EchoRequest>(text)));
    ASSERT_FALSE(s->CloseSend());
    closed.count_down();
    EXPECT_EQ(fromServer(*s), "x");
    EXPECT_EQ(fromServer(*s), "y");
    EXPECT_EQ(fromServer(*s), c.last);
    streams_->awaitEnded(++ended);
    EXPECT_EQ(serverGot, (Lines{"a", "b", "c", "error: EOF"}));
  }
}

// The client aborts with an APP status while the server's handler waits for
// its next message: that receive returns the status, the handler's context
// ends, and the client's own receive returns the status too.
TEST_P(LoopbackStreamTest, ClientAbortEndsTheHandlersContext) {
  const status::Status gaveUp = rpcstatus::AppErrorStatus(9, "client gave up");
  std::latch first(1);
  std::string secondReceive;
  core::Error ctxErr;
  streams_->handle("/Echo.Talk", [&](const core::Context& ctx, rpctypes::Stream& s) -> core::Error {
    EXPECT_EQ(fromClient(s), "a");
    first.count_down();
    secondReceive = fromClient(s);
    core::DoneSignal(ctx).Wait();
    ctxErr = ctx.Err();
    return {};
  });
  std::shared_ptr<rpctypes::Stream> s = open("/Echo.Talk", rillettest::EchoServiceDesc.Streams[0]);
  ASSERT_FALSE(s->SendProto(withText<EchoRequest>("a")));
  first.wait();
  s->Abort(gaveUp.Err());
  streams_->awaitEnded(1);
  EXPECT_EQ(secondReceive, "error: " + gaveUp.Err().Message());
  EXPECT_TRUE(core::Is(ctxErr, core::Canceled())) << ctxErr.Message();
  EXPECT_EQ(fromServer(*s), "error: " + gaveUp.Err().Message());
}

// Two message tokens each way; the server ends at once, cleanly, without
// reading (so it grants nothing): the client's call ends, and no grant of the
// server reaches the stream again, nor its deadline. The client's second send
// takes its last token; a third answers "not enough tokens" at once, where it
// would wait for good (a send seen waiting is aborted here, and the test
// fails); the stream stays usable: its half-close goes out.
TEST_P(LoopbackStreamTest, SendLackingTokensOnceTheCallEndedAnswersAtOnce) {
  const rpc::StreamDesc& desc = limited("Ended", "MESSAGE", 2, 2);
  streams_->handle("/Echo.Ended", [](const core::Context&, rpctypes::Stream&) { return core::Error(); }, &desc);
  std::latch callEnded(1);
  auto hold = rpc::holdPoint().ScopedReplace([&](std::string_view point) {
    if (point == "stream's call ended") callEnded.count_down();
  });
  std::shared_ptr<rpctypes::Stream> s = open("/Echo.Ended", desc);
  ASSERT_FALSE(s->SendProto(withText<EchoRequest>("a")));
  EXPECT_EQ(fromServer(*s), "error: EOF");
  callEnded.wait();
  ASSERT_FALSE(s->SendProto(withText<EchoRequest>("b")));  // the last token

  struct outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::thread::id sender;
    bool waited = false;
    std::optional<core::Error> returned;
  } o;
  auto probe = rpc::internal::streamWaitsProbe().ScopedReplace([&o] {
    std::lock_guard held(o.mu);
    if (std::this_thread::get_id() != o.sender) return;
    o.waited = true;
    o.cv.notify_all();
  });
  std::thread sender([&] {
    {
      std::lock_guard held(o.mu);
      o.sender = std::this_thread::get_id();
    }
    const core::Error err = s->SendProto(withText<EchoRequest>("c"));
    std::lock_guard held(o.mu);
    o.returned = err;
    o.cv.notify_all();
  });
  {
    std::unique_lock held(o.mu);
    o.cv.wait(held, [&o] { return o.waited || o.returned.has_value(); });
    if (o.waited) {
      ADD_FAILURE() << "the third send waits for tokens once the call ended";
      held.unlock();
      s->Abort(core::Canceled());
    }
  }
  sender.join();
  ASSERT_TRUE(o.returned.has_value());
  EXPECT_EQ(*o.returned, rpc::errInsufficientQuota()) << o.returned->Message();
  EXPECT_FALSE(s->CloseSend());
  streams_->awaitEnded(1);
}

// A stream method nobody serves ends the stream with NoSuchMethodClient.
TEST_P(LoopbackStreamTest, UnservedStreamMethodEndsTheStream) {
  std::shared_ptr<rpctypes::Stream> s = open("/Echo.Talk", rillettest::EchoServiceDesc.Streams[0]);
  ASSERT_FALSE(s->SendProto(withText<EchoRequest>("a")));
  rillettest::EchoResponse m;
  const core::Error err = s->RecvProto(&m);
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::NoSuchMethodClient)) << err.Message();
  EXPECT_NE(err.Message().find("loopback server: no stream method /Echo.Talk"), std::string::npos) << err.Message();
  streams_->awaitEnded(1);
}

// The client aborts while its CloseSend waits for the half-close to go out
// (held in the channel's send interceptor): CloseSend returns the abort
// status, and the server's stream, opened by the half-close, ends.
TEST_P(LoopbackStreamTest, CloseSendWaitingWhileTheStreamIsAbortedConcurrent) {
  std::latch entered(1), release(1);
  auto ic = std::make_shared<intercept::Interceptor>();
  ic->ClientSend.push_back([&](const intercept::Params*, intercept::SendCallData*) {
    entered.count_down();
    release.wait();
    return intercept::ActionPtr();
  });
  built_.cc->interceptor = ic;
  streams_->handle("/Echo.Talk", echoAll);
  std::shared_ptr<rpctypes::Stream> s = open("/Echo.Talk", rillettest::EchoServiceDesc.Streams[0]);
  core::Error closed;
  std::thread closer([&] { closed = s->CloseSend(); });
  entered.wait();  // the half-close is being sent; CloseSend waits for it
  s->Abort(core::New("stop"));
  release.count_down();
  closer.join();
  const std::string stopped = rpc::abortStatus(core::New("stop")).Err().Message();
  EXPECT_EQ(closed.Message(), stopped);
  EXPECT_EQ(fromServer(*s), "error: " + stopped);
  streams_->awaitEnded(1);
}

// The session ends on its own (its connection closed) while the stream's
// handler runs and the stream's sending task is parked at its next write (the
// abort the session's end causes); the server lets the session go. Then the
// write goes on through the call's connection, and the handler fails, so its
// task aborts the stream and leaves the session's active list: the stream's
// tasks hold a share of the session, which keeps both.
TEST_P(LoopbackStreamTest, SessionEndsUnderTheStreamsTasksConcurrent) {
  auto armed = std::make_shared<std::atomic<bool>>(false);
  core::Signal parked, gate;
  auto hold = rpc::holdPoint().ScopedReplace([armed, parked, gate](std::string_view point) {
    if (point != "loopback stream writes" || !armed->exchange(false)) return;
    parked.Close();
    gate.Wait();
  });
  std::latch entered(1), release(1);
  streams_->handle("/Echo.Talk", [&](const core::Context&, rpctypes::Stream& s) -> core::Error {
    EXPECT_EQ(fromClient(s), "a");
    entered.count_down();
    release.wait();
    return core::New("handler gave up");
  });
  std::shared_ptr<rpctypes::Stream> s = open("/Echo.Talk", rillettest::EchoServiceDesc.Streams[0]);
  ASSERT_FALSE(s->SendProto(withText<EchoRequest>("a")));
  entered.wait();
  armed->store(true);
  server_->awaitSession(1)->close();
  parked.Wait();
  server_->awaitLetGo(1);
  gate.Close();
  release.count_down();
  streams_->awaitEnded(1);
  EXPECT_TRUE(fromServer(*s).starts_with("error: "));
}

// A client's message that a server stream's reader takes while the
// stream's handler is still waiting, held past its hooks until the stream
// ended and its response hook ran: the call's count of messages received,
// which the monitors' hook reads there under the call's lock, is counted
// under that lock too. The hold waits on a relaxed flag, which orders
// nothing for the race detector. A server monitor is added, as a program
// adds one (the process keeps it), so that the hook reads the count.
TEST_P(LoopbackStreamTest, LateMessageCountedBesideTheResponseHookConcurrent) {
  static std::once_flag monitored;
  std::call_once(monitored, [] { rpc::AddServerMonitor([](const core::Context&, const rpc::ServerMonitorInfo&) {}); });
  auto answered = std::make_shared<std::atomic<bool>>(false);
  rpctest::ScopedHooks hooks({{"monitors", rpc::monitorsHook},
                              {"answered", [answered](rpc::hookEvent e, rpc::Call&, rpctrace::Payload&) {
                                 if (e == rpc::hookServerResponse) answered->store(true, std::memory_order_relaxed);
                               }}});
  auto armed = std::make_shared<std::atomic<bool>>(false);
  core::Signal parked;
  auto hold = rpc::holdPoint().ScopedReplace([armed, answered, parked](std::string_view point) {
    if (point != "stream's message past its hooks" || !armed->exchange(false)) return;
    parked.Close();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered->load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
  });
  core::Signal took;
  streams_->handle("/Echo.Talk", [armed, parked, took](const core::Context&, rpctypes::Stream& s) -> core::Error {
    EXPECT_EQ(fromClient(s), "a");
    armed->store(true);
    took.Close();
    parked.Wait();
    return core::New("handler done");
  });
  std::shared_ptr<rpctypes::Stream> s = open("/Echo.Talk", rillettest::EchoServiceDesc.Streams[0]);
  ASSERT_FALSE(s->SendProto(withText<EchoRequest>("a")));
  took.Wait();
  ASSERT_FALSE(s->SendProto(withText<EchoRequest>("b")));
  streams_->awaitEnded(1);
  EXPECT_TRUE(answered->load());
  EXPECT_TRUE(fromServer(*s).starts_with("error: "));
}

// Automatic flow control of the server's direction on a channel with
// estimation on: once the connection's target window is four times 64 KiB,
// the client's next receive grows the server's limit to it and grants the
// growth, and the server then holds that many tokens and sends three 60 kB
// messages without waiting for the client to read them.
TEST_P(LoopbackStreamTest, AutomaticWindowGrowsWithTheTargetWindow) {
  const rpc::StreamDesc& desc = limited("Windowed", "BYTEGRACE", -1, rpc::InitialTokenLimitForAutomatic);
  constexpr int64_t kTarget = 4 * rpc::minBdpEstimate;
  const std::string small(1000, 's'), large(60000, 'l');
  std::pair<int64_t, bool> quotaAfterGrant;
  Lines sendErrs;
  std::latch gotHi(1), targetSet(1), sentAll(1);
  streams_->handle("/Echo.Windowed", [&](const core::Context&, rpctypes::Stream& s) -> core::Error {
    EXPECT_EQ(fromClient(s), "hi");
    gotHi.count_down();
    targetSet.wait();
    if (core::Error err = s.SendProto(withText<EchoResponse>(small))) return err;
    // The grant went out before "go" on the client's sending task.
    EXPECT_EQ(fromClient(s), "go");
    quotaAfterGrant = s.SendQuota();
    for (int i = 0; i < 3; ++i) {
      if (core::Error err = s.NonBlockingSendProto(withText<EchoResponse>(large))) sendErrs.push_back(err.Message());
    }
    sentAll.count_down();
    EXPECT_EQ(fromClient(s), "error: EOF");
    return {};
  }, &desc);
  built_.cc->EnableBdpEstimator(1 << 22);
  std::shared_ptr<rpctypes::Stream> s = open("/Echo.Windowed", desc);
  ASSERT_FALSE(s->SendProto(withText<EchoRequest>("hi")));
  gotHi.wait();  // the wire connection is up
  rpc::bdpEstimator* estimator = built_.cc->TestOnlyGetBdpEstimator();
  if (estimator != nullptr) estimator->TestOnlySetBdpEstimate(kTarget);
  targetSet.count_down();
  ASSERT_NE(estimator, nullptr);
  EXPECT_EQ(fromServer(*s), small);
  {
    std::lock_guard lock(impl(*s).mu);
    EXPECT_EQ(impl(*s).initialServerTokens, kTarget);
  }
  ASSERT_FALSE(s->SendProto(withText<EchoRequest>("go")));
  sentAll.wait();  // before the client reads any of them
  EXPECT_EQ(quotaAfterGrant, std::make_pair(kTarget, true));
  EXPECT_EQ(sendErrs, Lines{});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fromServer(*s), large);
  ASSERT_FALSE(s->CloseSend());
  EXPECT_EQ(fromServer(*s), "error: EOF");
  streams_->awaitEnded(1);
}

// The stream side's teardown, parked in its course, while a second channel
// connects and has a call answered: that session is closed and joined with
// the first one, however late it came, and the teardown returns within the
// bound (else the test closes the session itself to end the hang). The
// first channel's stream and the late session have ended.
TEST_P(LoopbackStreamTest, ConcurrentTeardownClosesASessionAcceptedMeanwhile) {
  // Below the client's failure detection delay: a client that reads nothing
  // that long ends the late connection itself, which would end the hang too.
  constexpr core::Duration kBound = rpc::defaultFailureDetectionDelay / 2;
  streams_->handle("/Echo.Talk", echoAll);
  std::shared_ptr<rpctypes::Stream> s = open("/Echo.Talk", rillettest::EchoServiceDesc.Streams[0]);
  ASSERT_FALSE(s->SendProto(withText<EchoRequest>("a")));
  ASSERT_EQ(fromServer(*s), "a");
  core::Signal parked, resume;
  auto hold = rpc::holdPoint().ScopedReplace([parked, resume](std::string_view point) {
    if (point != "loopback streams close their sessions") return;
    parked.Close();
    resume.Wait();
  });
  core::Signal tornDown;
  std::thread teardown([&] {
    streams_.reset();
    tornDown.Close();
  });
  parked.Wait();
  builtChannel late = buildChannel({.protocol = server_->network(), .addrs = {server_->address()}});
  rpc::Client lateStub;
  lateStub.ClientInit(late.cc, nullptr);
  lateStub.SetServiceName("Echo");
  EchoResponse got;
  EXPECT_FALSE(echoPlain(lateStub, core::Context::Background(), "late", got));
  EXPECT_EQ(got.text(), "late");
  EXPECT_EQ(server_->accepted(), 2u);
  std::shared_ptr<loopbackSession> lateSession = server_->awaitSession(2);
  resume.Close();
  if (!tornDown.WaitFor(kBound)) {
    ADD_FAILURE() << "the teardown has not returned within " << core::FormatDuration(kBound);
    if (lateSession != nullptr) lateSession->close();
  }
  teardown.join();
  EXPECT_TRUE(fromServer(*s).starts_with("error: "));
  if (lateSession != nullptr) {
    EXPECT_TRUE(lateSession->ended());
  }
  (void)late.cc->Close();
  (void)late.watcher->Close();
}

// Eight streams on one connection at once, each with a sending and a
// receiving thread of its own, all started together; the server echoes each
// one under five message tokens each way.
TEST_P(LoopbackStreamTest, EightStreamsOnOneConnectionConcurrent) {
  constexpr int kStreams = 8, kMessages = 30;
  const rpc::StreamDesc& desc = limited("Counted", "MESSAGE", 5, 5);
  streams_->handle("/Echo.Counted", echoAll, &desc);
  std::vector<std::shared_ptr<rpctypes::Stream>> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(open("/Echo.Counted", desc));
  rpc::streamtest::expectEchoed(rpc::streamtest::sendAndReceiveAll(streams, kMessages), kMessages);
  streams_->awaitEnded(kStreams);
  EXPECT_EQ(server_->accepted(), 1u);
}

}  // namespace
}  // namespace rillet::streamtest
