// The wait of a client call after its first send, on a channel whose backend
// connections have wire connections on socket pairs (the test reads the
// requests at the other ends). The events are queued by the test before the
// wait runs on the test's own thread, or by a probe the wait runs before it
// takes each event; the resend timer fires on the fake clock.
#include <google/protobuf/duration.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/log_init.h"
#include "core/fake_clock.h"
#include "core/format.h"
#include "net/rpc/call.h"
#include "net/rpc/call_finish.h"
#include "net/rpc/call_queues.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/conn.h"
#include "net/rpc/exec_trace.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/frame_reader.h"
#include "net/rpc/frame_test_support.h"
#include "net/rpc/goaway.pb.h"
#include "net/rpc/intercept/intercept.h"
#include "net/rpc/live_objects.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/test_scoped_flag.h"
#include "net/rpc/wire_message.h"
#include "rillettest/echo.pb.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/frame_codec.h"
#include "testing/rillet/tasks.h"
#include "testing/rillet/test_security.h"
#include "util/retry/backoff.h"
#include "util/status/classify.h"
#include "util/status/status.h"

namespace rpc::waittest {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

class CallWaitTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    logging::InitLog();
    InitRpc();
    frametest::capturedErrors();
  }
};

// One backend of the channel: its backend connection and the peer end of
// its wire connection.
struct backend {
  frametest::wire w = frametest::wirePair();
  std::shared_ptr<conn> wire;
  std::shared_ptr<netAddrConn> nc;

  // The header of the next request frame the backend receives.
  RPC_Request next() {
    RPC_Request req;
    EXPECT_TRUE(req.ParseFromString(frametest::readRequestFrame(w).header));
    return req;
  }
  // True when nothing was queued on the wire connection before now.
  bool idle() {
    wire->sendHealthCheck(RPC_Request::HEALTH_CHECK);
    return next().type() == RPC_Request::HEALTH_CHECK;
  }
  // The event the backend's reader hands over for a response frame the peer
  // wrote.
  clientEvent respond(RPC_Response h, const google::protobuf::Message& reply) {
    h.set_type(RPC_Request::REQUEST);
    const std::string frame = rillet::encodeFrame(0, h, reply.SerializeAsString(), "", *w.sec);
    EXPECT_FALSE(w.peer->Write({reinterpret_cast<const uint8_t*>(frame.data()), frame.size()}).second);
    clientEvent ev;
    ev.nc = nc.get();
    ev.readReq = startReadRPC(*wire, &ev.resp);
    EXPECT_FALSE(ev.readReq.err) << ev.readReq.err.Message();
    return ev;
  }
};

// A channel with backends "a" and "b" up; the balancer picks "a" until the
// test says otherwise. Tasks the core starts (the close of a failed
// connection, a redial) are held, so a failed backend connection stays the
// address's.
struct waitFixture {
  waitFixture() {
    balancer->setPick("a");
    cc = rillet::newTestChannel({.balancer = balancer, .trace = trace});
    for (auto& [name, b] : {std::pair<std::string, backend*>{"a", &a}, {"b", &b}}) {
      b->wire = std::shared_ptr<conn>(std::move(b->w.c));
      b->nc = rillet::attachBackend(*cc, name, b->wire);
      cc->up(b->nc.get());
    }
    md.MethodName = "M";
    balancer->take();
    trace->take();
  }
  ~waitFixture() {
    if (call != nullptr) cc->stopRPC(call.get());
    for (backend* b : {&a, &b}) {
      b->wire->close();
      netAddrConnProfile().Remove(b->nc.get());
    }
    clientConnProfile().Remove(cc.get());
  }

  // Prepares, starts and sends the call of S.M; the request is read off "a".
  void sendFirst() {
    call = std::unique_ptr<Call>(new Call(Call::ForClient(cc.get(), core::Context::Background())));
    call->service = "S";
    call->methodName = "M";
    call->md = &md;
    auto [timeout, err] = call->startUsing(&request, nullptr, &reply, {});
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(call->initReq(timeout));
    cc->startRPC(call.get());
    params = std::make_unique<intercept::Params>(call->interceptParams());
    ASSERT_FALSE(cc->sendRPC(call.get(), *params));
    EXPECT_EQ(a.next().id(), call->id);
    balancer->take();
  }
  void push(clientEvent ev) { call->eventQueue->push(std::move(ev)); }
  // Runs the wait on this thread; `probe` gets the number of each event the
  // wait is about to take, from 1.
  core::Error wait(std::function<void(int)> probe = [](int) {}) {
    int n = 0;
    auto held = callWaitsProbe().ScopedReplace([&] { probe(++n); });
    return call->waitForEvents(*params);
  }
  size_t unread() { return call->eventQueue->unreadForTest(); }

  std::shared_ptr<rillet::recordingBalancer> balancer = std::make_shared<rillet::recordingBalancer>();
  const std::shared_ptr<rillet::recordingTrace> trace = std::make_shared<rillet::recordingTrace>();
  std::shared_ptr<ClientConn> cc;
  backend a, b;
  rillet::taskQueue tasks;
  MethodDesc md;
  rillettest::EchoRequest request;
  rillettest::EchoResponse reply;
  std::unique_ptr<Call> call;
  std::unique_ptr<intercept::Params> params;
};

clientEvent errorEvent(const ::status::Status& st, netAddrConn* from) {
  clientEvent e;
  e.kind = evError;
  e.err = st.Err();
  e.status = st;
  e.nc = from;
  return e;
}

// A cancel event as the cancellation queues it, without recording the
// cancellation, so sends before it still go out.
clientEvent cancelEvent() {
  clientEvent e;
  e.kind = evCancel;
  e.status = rpcstatus::New(rpcstatus::Canceled, "stop");
  return e;
}

TEST_F(CallWaitTest, ResendDecision) {
  struct row {
    const char* name;
    ::status::Status st;
    bool resent;
    std::function<void(waitFixture&)> setup = [](waitFixture&) {};
    bool retryFix = true;
    // Not resent because the channel is closing: the call ends with the
    // closing status, not the attempt's.
    bool endsClosing = false;
  };
  const row rows[] = {
      {"unreachable", rpcstatus::New(rpcstatus::Unreachable, "gone"), true},
      // The attempt's connection was retired by an address update: the
      // channel is open, and the call goes on elsewhere.
      {"retired connection", *::status::FromError(statusRetired()).first, true},
      {"server error", rpcstatus::New(rpcstatus::ServerError, "busy"), true},
      {"persistent", rpcstatus::New(rpcstatus::ClientError, "bad"), false},
      {"application error", rpcstatus::AppErrorStatus(7, "m"), false},
      {"fail-fast", rpcstatus::New(rpcstatus::Unreachable, "gone"), false,
       [](waitFixture& f) { f.call->failFast = true; }},
      {"bytes received", rpcstatus::New(rpcstatus::Unreachable, "gone"), false,
       [](waitFixture& f) { f.call->wireInBytes = 1; }},
      {"closing channel", rpcstatus::New(rpcstatus::Unreachable, "gone"), false,
       [](waitFixture& f) { f.cc->closing = true; }, true, true},
      // A send interceptor's status in another space: not temporary, and not
      // persistent either.
      {"other space", ::status::New(::status::kUnavailable, "injected"), false},
      {"other space, retry fix off", ::status::New(::status::kUnavailable, "injected"), true, {}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    rpctest::ScopedFlag fix("rpc_client_enable_interceptor_retry_fix", r.retryFix ? "true" : "false");
    waitFixture f;
    f.sendFirst();
    if (r.setup) r.setup(f);
    f.push(errorEvent(r.st, f.a.nc.get()));
    f.push(cancelEvent());
    const core::Error err = f.wait();
    f.cc->closing = false;
    if (r.resent) {
      EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::Canceled)) << err.Message();
      const RPC_Request again = f.a.next();
      EXPECT_EQ(again.type(), RPC_Request::REQUEST);
      EXPECT_EQ(again.id(), f.call->id);
      EXPECT_EQ(f.a.next().type(), RPC_Request::CANCEL_REQUEST);
      EXPECT_EQ(f.balancer->take(), (Events{"Put a", "Get", "Put a"}));
    } else {
      EXPECT_EQ(err.Message(), r.endsClosing ? statusClosing().Message() : r.st.Err().Message());
      EXPECT_EQ(f.unread(), 1u) << "the cancel event is not taken";
      EXPECT_TRUE(f.a.idle());
      EXPECT_EQ(f.balancer->take(), Events{"Put a"});
    }
  }
}

// Nine resends go out at once; the tenth and every later one wait for the
// resend timer, whose delay the jitter draw chooses.
TEST_F(CallWaitTest, ResendsFromTheTenthWaitForTheTimer) {
  core::FakeClock clock;
  uint64_t draw = 0;
  auto jitter = retry::RandomOp().ScopedReplace([&] { return draw; });
  Events traced;
  auto tracer = execTraceLog().ScopedReplace(
      [&](const core::Context&, std::string_view category, std::string_view) { traced.emplace_back(category); });
  waitFixture f;
  f.sendFirst();
  const ::status::Status gone = rpcstatus::New(rpcstatus::Unreachable, "gone");
  for (int i = 0; i < 10; ++i) f.push(errorEvent(gone, f.a.nc.get()));
  const core::Error err = f.wait([&](int n) {
    if (n >= 2 && n <= 10) {
      EXPECT_EQ(f.a.next().type(), RPC_Request::REQUEST) << "resend " << n - 1 << " goes out at once";
    }
    if (n == 11) {
      // The tenth failure armed the timer for 1 s.
      EXPECT_TRUE(f.a.idle());
      clock.Advance(999ms);
      EXPECT_EQ(f.unread(), 0u);
      clock.Advance(1ms);
      EXPECT_EQ(f.unread(), 1u);
    }
    if (n == 12) {
      EXPECT_EQ(f.a.next().type(), RPC_Request::REQUEST);
      draw = ~uint64_t{0};
      f.push(errorEvent(gone, f.a.nc.get()));
    }
    if (n == 13) {
      // The eleventh: the same timer, reset, for 600 ms.
      clock.Advance(599ms);
      EXPECT_EQ(f.unread(), 0u);
      clock.Advance(1ms);
      EXPECT_EQ(f.unread(), 1u);
    }
    if (n == 14) {
      EXPECT_EQ(f.a.next().type(), RPC_Request::REQUEST);
      f.push(cancelEvent());
    }
  });
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::Canceled)) << err.Message();
  EXPECT_EQ(f.a.next().type(), RPC_Request::CANCEL_REQUEST);
  const std::string last = gone.Err().Message();
  EXPECT_EQ(f.trace->take(),
            (Events{
                core::Sprintf("tight resend loop for %v: sleeping 1s before resend number 10, last error: %s", *f.call,
                              last),
                core::Sprintf("tight resend loop for %v: sleeping 600ms before resend number 11, last error: %s",
                              *f.call, last),
            }));
  EXPECT_EQ(std::count(traced.begin(), traced.end(), "retry"), 2);
}

// A server's connection failure status with a backoff delays every resend by
// the backoff's whole seconds; one without, or with the flag off, leaves the
// usual rule (the first resend at once).
TEST_F(CallWaitTest, ConnectionFailureStatusDelaysResends) {
  struct row {
    const char* name;
    bool backoff;
    bool flag;
    bool delayed;
  };
  const row rows[] = {
      {"backoff 2.7 s", true, true, true},
      {"no backoff", false, true, false},
      {"flag off", true, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    core::FakeClock clock;
    rpctest::ScopedFlag flag("rpc_opt_in_client_connection_failure_status", r.flag ? "true" : "false");
    waitFixture f;
    f.sendFirst();
    auto announced = std::make_shared<ConnectionFailureStatus>();
    if (r.backoff) {
      announced->mutable_backoff()->set_seconds(2);
      announced->mutable_backoff()->set_nanos(700'000'000);
    }
    f.a.nc->connectionFailureStatus = announced;
    f.a.nc->isConnectionFailureStatus = true;
    const ::status::Status gone = rpcstatus::New(rpcstatus::Unreachable, "limit");
    f.push(errorEvent(gone, f.a.nc.get()));
    const core::Error err = f.wait([&](int n) {
      if (n == 2 && r.delayed) {
        EXPECT_TRUE(f.a.idle());
        clock.Advance(1999ms);
        EXPECT_EQ(f.unread(), 0u);
        clock.Advance(1ms);
        EXPECT_EQ(f.unread(), 1u);
      }
      if (n == (r.delayed ? 3 : 2)) {
        EXPECT_EQ(f.a.next().type(), RPC_Request::REQUEST);
        f.push(cancelEvent());
      }
    });
    EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::Canceled)) << err.Message();
    const Events lines = f.trace->take();
    if (r.delayed) {
      EXPECT_EQ(lines, Events{core::Sprintf(
                           "tight resend loop for %v: sleeping 2s before resend number 1, last error: %s", *f.call,
                           gone.Err().Message())});
    } else {
      EXPECT_EQ(lines, Events{});
    }
  }
}

// A call waiting out a server's long backoff when its channel's close
// begins resends at once, which the closing channel refuses: the call ends
// with the closing status, without waiting out the backoff.
TEST_F(CallWaitTest, CloseEndsAResendDelay) {
  core::FakeClock clock;
  rpctest::ScopedFlag flag("rpc_opt_in_client_connection_failure_status", "true");
  waitFixture f;
  f.sendFirst();
  auto announced = std::make_shared<ConnectionFailureStatus>();
  announced->mutable_backoff()->set_seconds(3600);
  f.a.nc->connectionFailureStatus = announced;
  f.a.nc->isConnectionFailureStatus = true;
  f.push(errorEvent(rpcstatus::New(rpcstatus::Unreachable, "limit"), f.a.nc.get()));
  const core::Time start = core::Now();
  std::thread closer;
  const core::Error err = f.wait([&](int n) {
    if (n == 2) closer = std::thread([&] { (void)f.cc->Close(); });
  });
  EXPECT_EQ(err.Message(), statusClosing().Message());
  EXPECT_EQ(core::Now(), start) << "the backoff was waited out";
  f.call->finishUsing({});
  closer.join();
  EXPECT_EQ(f.unread(), 0u);
}

// After a resend on "b", a response from "a" and an error from "a" are
// skipped, as are events of unknown kinds; "b"'s response ends the wait.
TEST_F(CallWaitTest, EventsFromAConnectionLeftAndUnknownKindsAreSkipped) {
  frametest::capturedErrors().Take();
  waitFixture f;
  f.sendFirst();
  f.push(errorEvent(rpcstatus::New(rpcstatus::ServerError, "busy"), f.a.nc.get()));
  const int big = sizeClass(1 << 20);
  size_t pooledBefore = 0;
  const core::Error err = f.wait([&](int n) {
    if (n == 1) f.balancer->setPick("b");
    if (n != 2) return;
    EXPECT_EQ(f.b.next().type(), RPC_Request::REQUEST);
    RPC_Response h;
    h.set_id(f.call->id);
    rillettest::EchoResponse stale;
    stale.set_text("stale");
    clientEvent late = f.a.respond(h, stale);
    late.readReq.msg->buf = bufalloc(1 << 20);
    pooledBefore = internal::pooledBuffersForTest(big);
    f.push(std::move(late));
    f.push(errorEvent(rpcstatus::New(rpcstatus::Unreachable, "late"), f.a.nc.get()));
    clientEvent unknown;
    unknown.kind = static_cast<clientEventKind>(9);
    f.push(std::move(unknown));
    clientEvent shutdown;
    shutdown.kind = evShutdown;
    f.push(std::move(shutdown));
    rillettest::EchoResponse answer;
    answer.set_text("fresh");
    f.push(f.b.respond(h, answer));
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(f.reply.text(), "fresh");
  EXPECT_EQ(internal::pooledBuffersForTest(big), pooledBefore + 1) << "the stale frame's buffer is returned";
  EXPECT_EQ(frametest::capturedErrors().Take(),
            (Events{"unexpected control message type 9", "unexpected control message type 5"}));
  EXPECT_EQ(f.balancer->take(), (Events{"Put a", "Get"}));
}

}  // namespace
}  // namespace rpc::waittest
