// Cancelling client calls on channels and backend connections made without
// dialing, each backend with a wire connection on a socket pair whose other
// end the test reads: the cancellation each kind of context end gives, the
// first cancellation winning, the cancel frame and the pick given back.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context_done.h"
#include "core/context_object.h"
#include "core/fake_clock.h"
#include "core/format.h"
#include "net/rpc/call.h"
#include "net/rpc/call_finish.h"
#include "net/rpc/call_queues.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/conn.h"
#include "net/rpc/exec_trace.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/frame_test_support.h"
#include "net/rpc/frame_writer.h"
#include "net/rpc/holds.h"
#include "net/rpc/live_objects.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "perftools/tracing/trace/trace.h"
#include "rillettest/echo.pb.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/fake_server.h"
#include "testing/rillet/tasks.h"
#include "testing/rillet/frame_codec.h"
#include "testing/rillet/test_security.h"
#include "util/status/classify.h"
#include "util/status/status.h"

namespace rpc::canceltest {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

class CallCancelTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { InitRpc(); }
};

// A channel with backend "a" up, its wire connection on a socket pair.
struct cancelFixture {
  cancelFixture() {
    balancer->setPick("a");
    cc = rillet::newTestChannel({.target = "backend.test:80", .balancer = balancer});
    wire = std::shared_ptr<conn>(std::move(w.c));
    nc = rillet::attachBackend(*cc, "a", wire);
    cc->up(nc.get());
    balancer->take();
  }
  ~cancelFixture() {
    wire->close();
    clientConnProfile().Remove(cc.get());
  }

  std::unique_ptr<Call> newCall(core::Context parent, uint64_t id) {
    auto call = std::unique_ptr<Call>(new Call(Call::ForClient(cc.get(), std::move(parent))));
    call->id = id;
    call->eventQueue = std::make_unique<eventQueue>();
    return call;
  }

  // The pick of a call that was sent: counted by the channel and registered
  // on the backend connection.
  void send(Call& call) {
    auto [addr, err] = cc->get(&call);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(addr, "a");
    nc->active.add(call.id, &call);
    call.nc = nc;
  }

  // The header of the next frame the backend receives.
  RPC_Request nextFrame() {
    std::string frame = w.read(preambleSize);
    frame += w.read(frametest::le32(frame.substr(0, 4)) + frametest::le32(frame.substr(4, 4)));
    rillet::testSecurity sec;
    core::Result<rillet::decodedFrame> f = rillet::decodeFrame(frame, RPC_Request(), sec);
    RPC_Request header;
    if (!f.ok()) {
      ADD_FAILURE() << f.error().Message();
      return header;
    }
    EXPECT_TRUE(f->payload.empty());
    EXPECT_TRUE(header.ParseFromString(f->header));
    return header;
  }

  // True when nothing was queued on the wire connection before now: a
  // health check queued behind anything earlier is the next frame.
  bool nothingQueued() {
    wire->sendHealthCheck(RPC_Request::HEALTH_CHECK);
    return nextFrame().type() == RPC_Request::HEALTH_CHECK;
  }

  std::shared_ptr<rillet::recordingBalancer> balancer = std::make_shared<rillet::recordingBalancer>();
  std::shared_ptr<ClientConn> cc;
  frametest::wire w = frametest::wirePair();
  std::shared_ptr<conn> wire;
  std::shared_ptr<netAddrConn> nc;
  // Holds the redial tasks of disconnects, unrun; dropped before the channel
  // goes.
  rillet::taskQueue tasks;
};

// A context that ends with an error of its own.
class endingContext final : public core::ContextObject {
 public:
  explicit endingContext(core::Error err) : err_(std::move(err)) {}
  std::optional<core::Time> Deadline() const override { return std::nullopt; }
  core::Signal Done() const override { return done_; }
  core::Error Err() const override { return done_.Closed() ? err_ : core::Error(); }
  const std::any* Value(const core::ContextKeyBase&) const override { return nullptr; }
  void end() const { done_.Close(); }

 private:
  const core::Error err_;
  core::Signal done_;
};

::status::Status statusOf(const core::Error& err) { return *::status::FromError(err).first; }

// The cancellation a call's one event carries, which is also its recorded
// one.
::status::Status takeCancelEvent(Call& call) {
  EXPECT_EQ(call.eventQueue->unreadForTest(), 1u);
  clientEvent e = call.eventQueue->pop();
  EXPECT_EQ(e.kind, evCancel);
  std::shared_ptr<const ::status::Status> recorded = call.cancelStatus.load();
  EXPECT_NE(recorded, nullptr);
  if (!e.status.has_value() || recorded == nullptr) return {};
  EXPECT_TRUE(e.status->Equal(*recorded));
  return *e.status;
}

TEST_F(CallCancelTest, ParentContextEndsTheCall) {
  core::FakeClock clock;
  struct row {
    const char* name;
    bool endedBeforeWatch;
    rpcstatus::Code code;
    std::string msg;
  };
  const row rows[] = {
      {"cancelled before", true, rpcstatus::Canceled, "context canceled"},
      {"cancelled after", false, rpcstatus::Canceled, "context canceled"},
      {"deadline after", false, rpcstatus::DeadlineExceeded, "context deadline exceeded"},
      {"deadline before", true, rpcstatus::DeadlineExceeded, "context deadline exceeded"},
      {"other error after", false, rpcstatus::UnknownError, "lease lost"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cancelFixture f;
    std::function<void()> end;
    core::Context parent = core::Context::Background();
    if (r.code == rpcstatus::Canceled) {
      auto [ctx, cancel] = core::WithCancel(core::Context::Background());
      parent = ctx;
      end = cancel;
    } else if (r.code == rpcstatus::DeadlineExceeded) {
      parent = core::WithTimeout(core::Context::Background(), 5s).first;
      end = [&clock] { clock.Advance(5s); };
    } else {
      auto object = std::make_shared<endingContext>(core::New(r.msg));
      parent = core::ContextFromObject(object);
      end = [object] { object->end(); };
    }
    auto call = f.newCall(parent, 7);
    if (r.endedBeforeWatch) end();
    call->watchParentDone();
    EXPECT_EQ(call->stopWatchParent == nullptr, r.endedBeforeWatch);
    if (!r.endedBeforeWatch) {
      EXPECT_EQ(call->cancelStatus.load(), nullptr);
      end();
    }
    const ::status::Status st = takeCancelEvent(*call);
    EXPECT_EQ(st.space(), &rpcstatus::RPCSpace());
    EXPECT_EQ(st.code(), r.code);
    EXPECT_EQ(st.msg(), r.msg);
    EXPECT_EQ(call->processCancelRequest(st).Message(), rpcstatus::New(r.code, r.msg).Err().Message());
    EXPECT_TRUE(rpcstatus::IsCode(call->Err(), r.code));
    // Never sent: nothing on the wire, no pick given back.
    EXPECT_TRUE(f.nothingQueued());
    EXPECT_EQ(f.balancer->take(), Events{});
  }
}

// A call whose context is a child of an object's context (a handler's): the
// object's end reaches the child when it closes, at that time, and a child
// made once the object ended has no end time of its own (its making is not
// the object's end), so the cancel counts as the earlier, as for the
// object's context itself. The call's deadline came 1 s after the start.
TEST_F(CallCancelTest, ObjectEndAgainstTheCallDeadline) {
  const struct {
    const char* name;
    bool childMadeAfterTheEnd;
    core::Duration endAt;  // from the start
    rpcstatus::Code code;
  } rows[] = {
      {"ended before the deadline, the child made after the deadline", true, 0s, rpcstatus::Canceled},
      {"ended before the deadline, the child made before", false, 0s, rpcstatus::Canceled},
      {"ended after the deadline, the child made before", false, 2s, rpcstatus::DeadlineExceeded},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::FakeClock clock;
    const core::Time start = clock.Get();
    cancelFixture f;
    auto object = std::make_shared<endingContext>(core::Canceled());
    const core::Context handler = core::ContextFromObject(object);
    std::optional<core::Context> child;
    if (!row.childMadeAfterTheEnd) child = core::WithCancel(handler).first;
    clock.Advance(row.endAt);
    object->end();
    clock.Advance(2s - row.endAt);
    if (row.childMadeAfterTheEnd) child = core::WithCancel(handler).first;
    auto call = f.newCall(*child, 7);
    call->ctx->deadline = start + 1s;
    call->watchParentDone();
    EXPECT_EQ(takeCancelEvent(*call).code(), row.code);
  }
}

TEST_F(CallCancelTest, FirstCancellationWins) {
  cancelFixture f;
  auto call = f.newCall(core::Context::Background(), 7);
  call->cancelRequest(statusOf(deadlineExceeded()));
  call->cancelRequest(rpcstatus::New(rpcstatus::Canceled, "late"));
  const ::status::Status st = takeCancelEvent(*call);
  EXPECT_EQ(st.code(), rpcstatus::DeadlineExceeded);
  EXPECT_EQ(st.msg(), "");
}

// The execution tracer sees the cancellation, then the send of the cancel
// frame while the call is still registered.
TEST_F(CallCancelTest, ProcessCancelRequestTracesItsSteps) {
  cancelFixture f;
  auto call = f.newCall(core::Context::Background(), 7);
  f.send(*call);
  Events entries;
  core::Replaceable<void(const core::Context&, std::string_view, std::string_view)>::Scoped tracer(
      execTraceLog(), [&](const core::Context&, std::string_view category, std::string_view message) {
        entries.push_back(core::Sprintf("%s %q registered=%d", category, message, f.nc->active.count()));
      });
  call->cancelRequest(rpcstatus::New(rpcstatus::Canceled, "stop"));
  EXPECT_TRUE(rpcstatus::IsCode(call->processCancelRequest(takeCancelEvent(*call)), rpcstatus::Canceled));
  EXPECT_EQ(entries, (Events{"status=cancelled \"\" registered=1", "sendCancel \"\" registered=1"}));
  EXPECT_EQ(f.nextFrame().type(), RPC_Request::CANCEL_REQUEST);
}

TEST_F(CallCancelTest, CallWithoutChannelLogsAndStillQueues) {
  frametest::capturedErrors().Take();
  auto call = std::unique_ptr<Call>(new Call(Call::ForClient(nullptr, core::Context::Background())));
  call->eventQueue = std::make_unique<eventQueue>();
  call->cancelRequest(rpcstatus::New(rpcstatus::Canceled, "gone"));
  EXPECT_EQ(frametest::capturedErrors().Take(),
            Events{"rpc.Call(not started, server): BUG: call.client is nil in cancelRequest"});
  EXPECT_EQ(takeCancelEvent(*call).msg(), "gone");
}

// What telling the backend does, by the state of the call's backend
// connection.
TEST_F(CallCancelTest, CancelFrameAndPick) {
  enum class backend { registered, responseTaken, closing, withoutWire, none };
  struct row {
    const char* name;
    backend state;
    bool frame;
    bool put;
  };
  const row rows[] = {
      {"registered", backend::registered, true, true},
      {"response already taken", backend::responseTaken, false, true},
      {"closing connection", backend::closing, false, true},
      {"no wire connection", backend::withoutWire, false, true},
      {"no backend connection", backend::none, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cancelFixture f;
    auto [parent, cancel] = core::WithCancel(core::Context::Background());
    auto call = f.newCall(parent, 0x1234);
    call->span->Mask = ::trace::MaskRPCTracingOn;
    call->span->TraceID = 0xfeed;
    call->span->ParentID = 77;
    call->span->SamplingProbability = 0.25;
    f.send(*call);
    switch (r.state) {
      case backend::registered: break;
      case backend::responseTaken: f.nc->active.remove(call->id, call.get()); break;
      case backend::closing: {
        std::lock_guard held(f.nc->mu);
        f.nc->closing = true;
        break;
      }
      case backend::withoutWire: {
        std::lock_guard held(f.nc->mu);
        f.nc->conn.reset();
        break;
      }
      case backend::none: {
        f.nc->active.remove(call->id, call.get());
        call->nc = nullptr;
        break;
      }
    }
    call->watchParentDone();
    cancel();
    EXPECT_TRUE(rpcstatus::IsCode(call->processCancelRequest(takeCancelEvent(*call)), rpcstatus::Canceled));

    if (r.frame) {
      const RPC_Request header = f.nextFrame();
      EXPECT_EQ(header.type(), RPC_Request::CANCEL_REQUEST);
      EXPECT_EQ(header.id(), 0x1234u);
      // The tracing facts the request carried.
      EXPECT_EQ(header.trace_mask(), static_cast<int32_t>(::trace::MaskRPCTracingOn));
      EXPECT_EQ(header.global_id(), 0xfeedu);
      EXPECT_EQ(header.traced_info().parent_span_id(), 77u);
      EXPECT_EQ(header.traced_info().inverse_sampling_probability(), 4);
      EXPECT_FALSE(header.has_method());
      EXPECT_FALSE(header.has_deadline());
    }
    EXPECT_TRUE(f.nothingQueued());
    EXPECT_EQ(call->nc, nullptr);
    EXPECT_EQ(f.nc->active.count(), 0);
    EXPECT_EQ(f.balancer->take(), r.put ? (Events{"Get", "Put a"}) : (Events{"Get"}));
    EXPECT_EQ(f.cc->active.load(), r.put ? 0 : 1);
    if (!r.put) f.cc->put("a", call.get());
  }
}

// The call's real deadline timer and its parent's end race; the first
// cancellation wins and goes out once, and the call's end, racing the
// loser, waits for it before the call is freed.
TEST_F(CallCancelTest, ConcurrentDeadlineAndParentCancellation) {
  MethodDesc md;
  md.MethodName = "M";
  md.Init();
  for (int round = 0; round < 20; ++round) {
    core::FakeClock clock;
    cancelFixture f;
    f.cc->timeout = 1s;
    auto [parent, cancel] = core::WithCancel(core::Context::Background());
    auto call = f.newCall(parent, 9);
    call->service = "S";
    call->methodName = "M";
    call->md = &md;
    rillettest::EchoRequest request;
    rillettest::EchoResponse reply;
    ASSERT_FALSE(call->startUsing(&request, nullptr, &reply, {}).second);
    ASSERT_NE(call->deadlineTimer, nullptr);
    f.send(*call);
    call->watchParentDone();
    std::latch start(2);
    std::thread timer([&] {
      start.arrive_and_wait();
      clock.Advance(1s);
    });
    std::thread caller([&] {
      start.arrive_and_wait();
      cancel();
    });
    // The winner's event; the loser may still be inside its cancellation.
    clientEvent e = call->eventQueue->pop();
    ASSERT_EQ(e.kind, evCancel);
    ASSERT_TRUE(e.status.has_value());
    const ::status::Status st = *e.status;
    EXPECT_TRUE(st.code() == rpcstatus::DeadlineExceeded || st.code() == rpcstatus::Canceled) << st.String();
    EXPECT_TRUE(rpcstatus::IsCode(call->processCancelRequest(st), st.code()));
    EXPECT_EQ(f.nextFrame().type(), RPC_Request::CANCEL_REQUEST);
    call->finishUsing({});
    call.reset();
    timer.join();
    caller.join();
    EXPECT_TRUE(f.nothingQueued());
    EXPECT_EQ(f.cc->active.load(), 0);
  }
}

// A call waiting for a usable backend sees its cancellation.
TEST_F(CallCancelTest, ConcurrentCancelWakesAWaitingPick) {
  cancelFixture f;
  std::shared_ptr<netAddrInfo> info = rillet::infoOf(*f.cc, "a");
  ASSERT_TRUE(f.cc->lock());
  f.cc->disconnect(*info, true);
  f.cc->unlock();
  auto call = f.newCall(core::Context::Background(), 3);
  std::pair<netAddr, core::Error> got;
  std::latch started(1);
  std::thread caller([&] {
    started.count_down();
    got = f.cc->get(call.get());
  });
  started.wait();
  call->cancelRequest(rpcstatus::New(rpcstatus::Canceled, "stop"));
  caller.join();
  EXPECT_TRUE(rpcstatus::IsCode(got.second, rpcstatus::Canceled));
  EXPECT_EQ(f.cc->active.load(), 0);
}

// A channel built for the scripted fake server, dialled for real (wire
// version 4, no security), whose balancer picks the server; the server keeps
// the request headers of every frame it reads until the client closes.
struct serverChannel {
  serverChannel() {
    InitRpc();
    balancer->setPick(server->address());
    rillet::channelOptions options;
    options.addrs = {server->address()};
    options.balancer = balancer;
    built = rillet::buildChannel(std::move(options));
    updater = std::thread(tasks.take());
    server->serve([this](rillet::fakeSession& s) {
      if (!s.readRequest().ok() || s.sendUpgradeOK(4)) return;
      for (;;) {
        core::Result<rillet::decodedFrame> f = s.readFrame(RPC_Request());
        if (!f.ok()) return;
        RPC_Request header;
        EXPECT_TRUE(header.ParseFromString(f->header));
        std::lock_guard held(mu);
        frames.push_back(header);
        if (header.type() == RPC_Request::CANCEL_REQUEST) cancelRead.count_down();
      }
    });
    tasks.runNext();  // the dialer
    balancer->take();
  }
  ~serverChannel() {
    (void)built.cc->Close();
    updater.join();
    server->join();
  }

  std::unique_ptr<Call> newCall(core::Context parent, uint64_t id) {
    auto call = std::unique_ptr<Call>(new Call(Call::ForClient(built.cc.get(), std::move(parent))));
    call->id = id;
    call->eventQueue = std::make_unique<eventQueue>();
    return call;
  }
  // The cancel frames the server read once the client closed.
  std::vector<RPC_Request> cancelFrames() {
    (void)built.cc->Close();
    server->join();
    std::lock_guard held(mu);
    std::vector<RPC_Request> cancels;
    for (const RPC_Request& h : frames) {
      if (h.type() == RPC_Request::CANCEL_REQUEST) cancels.push_back(h);
    }
    return cancels;
  }

  std::unique_ptr<rillet::fakeServer> server = rillet::fakeServer::tcp();
  std::shared_ptr<rillet::recordingBalancer> balancer = std::make_shared<rillet::recordingBalancer>();
  rillet::builtChannel built;
  rillet::taskQueue tasks;  // dropped before the channel goes
  std::thread updater;
  std::mutex mu;
  std::vector<RPC_Request> frames;  // under mu
  std::latch cancelRead{1};
};

// A call picked on a built channel and sent to the server, cancelled before
// or after its parent context is watched: the server reads exactly one
// cancel frame with the call's ID and tracing facts, and the pick comes back.
TEST_F(CallCancelTest, CancelFrameReachesTheServer) {
  for (const bool cancelledBeforeWatch : {true, false}) {
    SCOPED_TRACE(cancelledBeforeWatch ? "cancelled before the watch" : "cancelled after");
    serverChannel s;
    ClientConn& cc = *s.built.cc;
    auto [parent, cancel] = core::WithCancel(core::Context::Background());
    auto call = s.newCall(parent, 0x4321);
    call->span->Mask = ::trace::MaskRPCTracingOn;
    call->span->TraceID = 0xbeef;
    call->span->ParentID = 12;
    ASSERT_FALSE(cc.pickBackend(call.get()));
    std::shared_ptr<netAddrConn> nc = call->nc;
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(nc, rillet::infoOf(cc, s.server->address())->nc);
    nc->active.add(call->id, call.get());
    if (cancelledBeforeWatch) cancel();
    call->watchParentDone();
    if (!cancelledBeforeWatch) cancel();
    const ::status::Status st = takeCancelEvent(*call);
    EXPECT_EQ(st.code(), rpcstatus::Canceled);
    EXPECT_EQ(st.msg(), "context canceled");
    EXPECT_TRUE(rpcstatus::IsCode(call->processCancelRequest(st), rpcstatus::Canceled));
    EXPECT_TRUE(rpcstatus::IsCode(call->Err(), rpcstatus::Canceled));
    EXPECT_EQ(call->nc, nullptr);
    EXPECT_EQ(nc->active.count(), 0);
    EXPECT_EQ(cc.active.load(), 0);
    EXPECT_EQ(s.balancer->take(), (Events{"Get", "Put " + s.server->address()}));
    call.reset();

    s.cancelRead.wait();
    const std::vector<RPC_Request> cancels = s.cancelFrames();
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].id(), 0x4321u);
    EXPECT_EQ(cancels[0].trace_mask(), static_cast<int32_t>(::trace::MaskRPCTracingOn));
    EXPECT_EQ(cancels[0].global_id(), 0xbeefu);
    EXPECT_EQ(cancels[0].traced_info().parent_span_id(), 12u);
  }
}

}  // namespace
}  // namespace rpc::canceltest
