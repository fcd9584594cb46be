// A channel's owner closes the channel and lets it go whatever its calls are
// doing, from any thread, even from inside one of its calls: a stream that
// never sent, a second Close beside the first, Close from a start or send
// interceptor, from the finished hooks, from a call option, from the
// balancer's Get and from an action of the caller's context, a call whose
// request is written on the wire the close closed, a stream the peer ended
// while the application keeps its side (or drops its handle, or sends after
// the close), a legacy stream whose caller does not read or reads only after
// the close, a stream cancelled while its first message is in a send
// interceptor, Close from a stream's send interceptor while another call is
// inside Get. Or the
// owner lets its last reference go without Close, or a stub outlives the
// owner's reference. Every thread returns, a call that had not ended ends
// with the closing status, and the channel is freed once its last user and
// its last task let it go. What the owner lent the channel (a dial function
// parked mid-dial) stays valid until the last task that may call it ends. A
// stream whose handle goes before it sent, while no backend is up, ends
// cancelled at once, before the owner closes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/captured_messages.h"
#include "base/log/sink.h"
#include "base/log/verbosity.h"
#include "core/context.h"
#include "core/context_done.h"
#include "core/fake_clock.h"
#include "core/replaceable.h"
#include "core/signal.h"
#include "core/temp_dir.h"
#include "net/rpc/call.h"
#include "net/rpc/call_hooks.h"
#include "net/rpc/client.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/holds.h"
#include "net/rpc/intercept/intercept.h"
#include "net/rpc/legacy_delivery.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctypes/stream.h"
#include "net/rpc/socket.h"
#include "net/rpc/test_scoped_hooks.h"
#include "rillettest/echo.pb.h"
#include "rillettest/echo.rillet.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/bounded_task.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/counted_tasks.h"
#include "testing/rillet/fake_server.h"
#include "testing/rillet/legacy_answer.h"
#include "testing/rillet/loopback_server.h"
#include "testing/rillet/loopback_stream.h"
#include "testing/rillet/loopback_test_support.h"

namespace rillet::teardowntest {
namespace {

using namespace std::chrono_literals;

// Service "S" with the legacy stream "Stream" of Chunk messages.
struct legacyService {
  legacyService() {
    method[0].MethodName = "Stream";
    method[0].StreamType = &rillettest::Chunk::default_instance();
    method[0].OptionalFields = rpc::MDStreamType;
    method[0].Init();
    desc.ServiceName = "S";
    desc.Methods = method;
  }
  rpc::MethodDesc method[1];
  rpc::ServiceDesc desc;
};

struct world;

// Hands out the addresses in turn; once armed, closes the channel from inside
// its next Get, after its pick, or parks its next Get until `leaveGet` or its
// next Put until `leavePut`. Tells whether it was closed while a Get or a Put
// ran, or got a Put once closed.
class closingBalancer final : public roundRobinBalancer {
 public:
  std::pair<std::string, core::Error> Get(rpc::Call* call) override;
  void Put(const rpc::netAddr& addr, rpc::Call* call) override;
  core::Error Close() override;
  std::atomic<bool> parkNextPut{false};
  const core::Signal inPut, leavePut;
  std::atomic<int> putsRunning{0};
  std::atomic<bool> closedDuringPut{false}, putAfterClose{false};
  std::atomic<world*> closer{nullptr};
  std::atomic<bool> parkNextGet{false};
  const core::Signal inGet, leaveGet;
  std::atomic<int> getsRunning{0};
  std::atomic<bool> closedDuringGet{false};
  const core::Signal closed;
};

// What a row's world holds beside its channel.
struct worldKind {
  bool legacy = false;     // a scripted fake server instead of the loopback one
  bool noAddress = false;  // the channel is given no address
  // Makes the channel's dial function; none: the real dial.
  std::function<rpc::NetDialFunc()> dialFunc = {};
};

// One row's world: a loopback server of Echo (unary and stream side), or a
// scripted fake server for a legacy stream; a channel to it, built as a
// program builds one, whose users are `built.cc` and the two stubs until the
// row's calls take their own references.
struct world {
  explicit world(worldKind kind = {}) {
    const bool legacy = kind.legacy;
    rpc::InitRpc();
    if (legacy) {
      fake = fakeServer::tcp();
    } else {
      server = echoServer("tcp", dir, echo);
      streams = std::make_unique<loopbackStreams>(*server);
    }
    (void)RPC_Request::descriptor();
    std::vector<std::string> addrs;
    if (!kind.noAddress) addrs.push_back(legacy ? fake->address() : server->address());
    built = buildChannel({.protocol = "tcp",
                          .addrs = std::move(addrs),
                          .balancer = balancer,
                          .dialFunc = kind.dialFunc ? kind.dialFunc() : rpc::NetDialFunc()});
    channel = built.cc->weak_from_this();
    unary.ClientInit(built.cc, legacy ? &legacyDesc.desc : &rillettest::EchoServiceDesc);
    streaming.ClientInit(built.cc, nullptr);
    streaming.SetServiceName("Echo");
  }
  ~world() {
    if (built.cc != nullptr) (void)built.cc->Close();
    built.cc.reset();
    dropStubs();
    tasks.awaitFreed(channel);
    (void)built.watcher->Close();
    release.Close();
    streams.reset();
    server.reset();
    fake.reset();
  }

  // The owner's part: Close, then its reference goes.
  void closeAndDrop() {
    (void)built.cc->Close();
    built.cc.reset();
  }
  // The stubs are users of the channel too.
  void dropStubs() {
    unary = rpc::Client();
    streaming = rpc::Client();
  }

  core::Error plain(const core::Context& ctx = core::Context::Background(),
                    std::vector<std::shared_ptr<rpc::CallOption>> opts = {}) {
    EchoResponse resp;
    return echoPlain(unary, ctx, "hello", resp, std::move(opts));
  }
  std::shared_ptr<rpctypes::Stream> talk() {
    return streaming.NewStream(core::Context::Background(), "/Echo.Talk", rillettest::EchoServiceDesc.Streams[0], {});
  }

  countedTasks tasks;  // first: every task has ended before the rest goes
  core::TempDir dir{"channel_teardown"};
  echoService echo;
  legacyService legacyDesc;
  const std::shared_ptr<closingBalancer> balancer = std::make_shared<closingBalancer>();
  std::unique_ptr<loopbackServer> server;
  std::unique_ptr<loopbackStreams> streams;
  std::unique_ptr<fakeServer> fake;
  builtChannel built;
  // The channel itself, not its users: it expires once the last holder
  // (a user, a task, a running Close) let it go.
  std::weak_ptr<rpc::ClientConn> channel;
  rpc::Client unary, streaming;
  // Holds a server handler until the row is over.
  const core::Signal release;
};

std::pair<std::string, core::Error> closingBalancer::Get(rpc::Call* call) {
  ++getsRunning;
  if (parkNextGet.exchange(false)) {
    inGet.Close();
    leaveGet.Wait();
  }
  std::pair<std::string, core::Error> picked = roundRobinBalancer::Get(call);
  if (world* w = closer.exchange(nullptr)) w->closeAndDrop();
  --getsRunning;
  return picked;
}

void closingBalancer::Put(const rpc::netAddr& addr, rpc::Call* call) {
  ++putsRunning;
  if (closed.Closed()) putAfterClose = true;
  if (parkNextPut.exchange(false)) {
    inPut.Close();
    leavePut.Wait();
  }
  roundRobinBalancer::Put(addr, call);
  --putsRunning;
}

core::Error closingBalancer::Close() {
  if (getsRunning.load() > 0) closedDuringGet = true;
  if (putsRunning.load() > 0) closedDuringPut = true;
  closed.Close();
  return roundRobinBalancer::Close();
}

// Closes `seen` at the first process-log message that holds `text`, while
// it lives; one at a time.
class logWatch {
 public:
  logWatch(std::string text, core::Signal seen) {
    std::lock_guard held(mu());
    watched() = {std::move(text), std::move(seen)};
    [[maybe_unused]] static logging::CapturedMessages& sink = []() -> logging::CapturedMessages& {
      auto* s = new logging::CapturedMessages([](const logging::Meta&, std::string_view message) {
        std::lock_guard held(mu());
        if (watched().has_value() && message.find(watched()->first) != std::string_view::npos) {
          watched()->second.Close();
        }
        return false;
      });
      logging::RegisterTextSink(*s);
      return *s;
    }();
  }
  ~logWatch() {
    std::lock_guard held(mu());
    watched().reset();
  }
  logWatch(const logWatch&) = delete;
  logWatch& operator=(const logWatch&) = delete;

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::optional<std::pair<std::string, core::Signal>>& watched() {
    static std::optional<std::pair<std::string, core::Signal>> w;
    return w;
  }
};

// The error of the stream's next receive, or "" when a message came.
std::string recvError(rpctypes::Stream& s) {
  EchoResponse m;
  return s.RecvProto(&m).Message();
}

// A stream that sent one message, which the peer ended (its handler returns
// at once) while the application keeps its own side open.
std::shared_ptr<rpctypes::Stream> peerEnded(world& w) {
  w.streams->handle("/Echo.Talk", [](const core::Context&, rpctypes::Stream&) { return core::Error(); });
  std::shared_ptr<rpctypes::Stream> s = w.talk();
  EXPECT_FALSE(s->SendProto(EchoRequest()));
  std::string got;
  task reader([&] { got = recvError(*s); });
  reader.join("the stream's receive");
  EXPECT_EQ(got, "EOF");
  return s;
}

// Echo.Plain on a task of its own, which must return; the call's error.
core::Error plainReturns(world& w, std::vector<std::shared_ptr<rpc::CallOption>> opts = {}) {
  core::Error err;
  task caller([&] { err = w.plain(core::Context::Background(), std::move(opts)); });
  caller.join("the call");
  return err;
}

// Closes the channel in its `after`.
class closingOption final : public rpc::CallOption {
 public:
  explicit closingOption(world& w) : w_(w) {}
  void after(rpc::Call*) override { w_.closeAndDrop(); }
  core::Error before(rpc::Call*) override { return {}; }

 private:
  world& w_;
};

std::shared_ptr<intercept::Interceptor> closingAtStart(world& w) {
  auto ic = std::make_shared<intercept::Interceptor>();
  ic->ClientStart.push_back([&w](const intercept::Params*, intercept::StartCallData*) {
    w.closeAndDrop();
    return intercept::ActionPtr();
  });
  return ic;
}

std::shared_ptr<intercept::Interceptor> closingAtSend(world& w) {
  auto ic = std::make_shared<intercept::Interceptor>();
  ic->ClientSend.push_back([&w](const intercept::Params*, intercept::SendCallData*) {
    w.closeAndDrop();
    return intercept::ActionPtr();
  });
  return ic;
}

// S.Stream, its messages delivered into `queue`; the call's error.
core::Error callLegacyStream(world& w, const std::shared_ptr<rpc::LegacyStreamQueue>& queue) {
  EchoRequest req;
  EchoResponse resp;
  rpc::ClientCallDesc desc;
  desc.ServiceDesc = &w.legacyDesc.desc;
  desc.MethodDesc = &w.legacyDesc.method[0];
  desc.MethodName = "/S.Stream";
  desc.Request = &req;
  desc.Reply = &resp;
  desc.Stream = queue;
  return w.unary.InternalCall(core::Context::Background(), std::move(desc)).err;
}

// A legacy stream whose caller reads nothing (its queue holds one message)
// and has no deadline; `closer` closes the channel once both chunks came.
void legacyNotRead(world& w, const std::function<void(std::function<void()> close)>& closer) {
  const bool allowed = rpc::AllowInternalCallStream.exchange(true);
  w.fake->serve([](fakeSession& s) { answerTwoChunks(s, std::nullopt); });
  core::Signal bothCame;
  std::atomic<int> chunks{0};
  rpctest::ScopedHooks hooks({{"chunks", [&](rpc::hookEvent e, rpc::Call&, rpctrace::Payload&) {
                                 if (e == rpc::hookClientStreamReply && ++chunks == 2) bothCame.Close();
                               }}});
  auto queue = std::make_shared<rpc::LegacyStreamQueue>(1);
  core::Error err;
  task caller([&] { err = callLegacyStream(w, queue); });
  bothCame.Wait();
  closer([&w] { w.closeAndDrop(); });
  caller.join("the legacy stream's caller");
  EXPECT_EQ(err.Message(), rpc::statusClosing().Message());
  EXPECT_EQ(queue->size(), 1u);
  rpc::AllowInternalCallStream = allowed;
}

// A legacy stream answered in full (its final response handled) whose caller
// reads its queue (room for one message) only once the owner's Close
// returned: the close stops what still comes from the wire, not what came.
void legacyAnsweredReadAfterClose(world& w) {
  const bool allowed = rpc::AllowInternalCallStream.exchange(true);
  w.fake->serve([](fakeSession& s) { answerTwoChunks(s, RPC_Response()); });
  core::Signal answered;
  rpctest::ScopedHooks hooks({{"final", [&](rpc::hookEvent e, rpc::Call&, rpctrace::Payload&) {
                                 if (e == rpc::hookClientResponse) answered.Close();
                               }}});
  auto queue = std::make_shared<rpc::LegacyStreamQueue>(1);
  core::Error err;
  task caller([&] { err = callLegacyStream(w, queue); });
  answered.Wait();
  task owner([&w] { w.closeAndDrop(); });
  owner.join("Close");
  std::vector<std::string> got;
  task reader([&] {
    for (;;) {
      core::Result<std::unique_ptr<google::protobuf::Message>> m = queue->Receive(core::Context::Background());
      if (!m.ok()) return;
      got.push_back(static_cast<const rillettest::Chunk&>(**m).data());
    }
  });
  reader.join("the legacy stream's reader");
  caller.join("the legacy stream's caller");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  rpc::AllowInternalCallStream = allowed;
}

// A dial function as a program lends one to its channel: what it uses it
// owns (a counted reference to its state). It parks mid-dial until its gate
// opens, then touches its state (counts the dial), which it reaches only
// through the channel's copy of the function, and dials for real.
struct parkedDial {
  struct state {
    const core::Signal parked, gate;
    std::atomic<int> dials{0};
  };
  core::Result<std::unique_ptr<rpc::netSocket>> operator()(std::string_view network, std::string_view addr,
                                                           netqos::Class) const {
    s->parked.Close();
    s->gate.Wait();
    ++s->dials;
    return rpc::netDial(core::Context::Background(), network, addr);
  }
  std::shared_ptr<state> s = std::make_shared<state>();
};

// The owner closes and lets go while the channel's dial function is parked:
// the parked dialer's task holds the channel, and with it the function and
// its state, until the function returned; the channel goes after that.
void parkedMidDial(world& w) {
  const parkedDial* dial = w.built.cc->dialFunc.target<parkedDial>();
  ASSERT_NE(dial, nullptr);
  const core::Signal parked = dial->s->parked, gate = dial->s->gate;
  const std::weak_ptr<rpc::ClientConn> channel = w.built.cc->weak_from_this();
  if (!parked.WaitFor(kBound)) hung("the dial function");
  w.dropStubs();
  task owner([&] { w.closeAndDrop(); });
  owner.join("Close");
  EXPECT_FALSE(channel.expired()) << "the channel went while its dial function was parked";
  gate.Close();
  w.tasks.awaitFreed(channel);
}

// A stream whose first message is parked in a send interceptor while `end`
// ends the stream's context (a cancel, or a deadline the test's clock
// passes). The interceptor returns only once the stream's call has processed
// the cancellation, which finds the call on no connection's list and gives
// its pick back; the send then goes on and registers the call. Once the send
// returned, the backend connection lists no call, and the owner's Close,
// after the stream went, reaches no freed call.
void cancelledInSendInterceptor(world& w, const core::Context& ctx, const std::function<void()>& end,
                                rpcstatus::Code want) {
  w.streams->handle("/Echo.Talk", [](const core::Context&, rpctypes::Stream&) { return core::Error(); });
  core::Signal inInterceptor, cancelProcessed, sendReturned;
  auto hold = rpc::holdPoint().ScopedReplace([cancelProcessed, sendReturned](std::string_view point) {
    if (point == "call's cancel frame sent") cancelProcessed.Close();
    if (point == "stream's first message sent") sendReturned.Close();
  });
  auto ic = std::make_shared<intercept::Interceptor>();
  ic->ClientSend.push_back([inInterceptor, cancelProcessed](const intercept::Params*, intercept::SendCallData*) {
    inInterceptor.Close();
    cancelProcessed.Wait();
    return intercept::ActionPtr();
  });
  w.built.cc->interceptor = ic;
  std::shared_ptr<rpctypes::Stream> s =
      w.streaming.NewStream(ctx, "/Echo.Talk", rillettest::EchoServiceDesc.Streams[0], {});
  task sender([&] { (void)s->SendProto(EchoRequest()); });
  inInterceptor.Wait();
  const std::shared_ptr<rpc::netAddrInfo> info = infoOf(*w.built.cc, w.server->address());
  const std::shared_ptr<rpc::netAddrConn> nc = info != nullptr ? info->nc : nullptr;
  EXPECT_NE(nc, nullptr);
  end();
  sendReturned.Wait();
  if (nc != nullptr) {
    EXPECT_EQ(nc->active.count(), 0);
  }
  sender.join("the stream's first send");
  core::Error got;
  task reader([&] {
    EchoResponse m;
    got = s->RecvProto(&m);
  });
  reader.join("the stream's receive");
  EXPECT_TRUE(rpcstatus::IsCode(got, want)) << got.Message();
  s.reset();
  task owner([&] { w.closeAndDrop(); });
  owner.join("Close");
}

// A stream whose last handle goes before it sent anything, while no backend
// is up: its call finishes cancelled, as if its context had been, and both
// its tasks end without waiting for a backend or for the owner's Close.
void droppedBeforeItSent(world& w) {
  std::mutex mu;
  std::vector<std::string> finished;  // under mu
  rpctest::ScopedHooks hooks({{"finished", [&](rpc::hookEvent e, rpc::Call& call, rpctrace::Payload&) {
                                 if (e != rpc::hookClientFinished) return;
                                 std::lock_guard held(mu);
                                 finished.push_back(call.status != nullptr ? call.status->Err().Message() : "OK");
                               }}});
  std::shared_ptr<rpctypes::Stream> s;
  w.tasks.counting([&] { s = w.talk(); });
  s.reset();
  w.tasks.awaitCounted("a task of the stream whose handle was dropped");
  const std::string cancelled = rpcstatus::New(rpcstatus::Canceled, core::Canceled().Message()).Err().Message();
  std::lock_guard held(mu);
  EXPECT_EQ(finished, std::vector<std::string>{cancelled});
}

// The owner's part in the first send interceptor to run (a stream's first
// message: on its sending task): `before`, then Close and the let-go.
// Answers a signal closed once they are over, which the row waits for
// before it ends.
core::Signal closeAtFirstSend(world& w, std::function<void()> before) {
  const core::Signal dropped;
  auto ic = std::make_shared<intercept::Interceptor>();
  ic->ClientSend.push_back([&w, dropped, before = std::move(before), once = std::make_shared<std::atomic<bool>>(false)](
                               const intercept::Params*, intercept::SendCallData*) {
    if (once->exchange(true)) return intercept::ActionPtr();
    before();
    w.closeAndDrop();
    dropped.Close();
    return intercept::ActionPtr();
  });
  w.built.cc->interceptor = ic;
  return dropped;
}

// Runs `act`, which lets a Close parked in its waits go on, and waits until
// the Close either logs `waitsOn` (it waits on) or closes the balancer; then
// ends the verbose log the Close was begun with.
void closeDecides(world& w, const std::string& waitsOn, const std::function<void()>& act) {
  const core::Signal decided;
  const std::function<bool()> unwatch = w.balancer->closed.OnClose([decided] { decided.Close(); });
  {
    const logWatch watch(waitsOn, decided);
    act();
    decided.Wait();
  }
  (void)unwatch();
  ASSERT_TRUE(logging::SetVerbosity("0").ok());
}

TEST(ChannelTeardownTest, OwnerClosesAndLetsGoWhateverItsCallsDoConcurrent) {
  const struct {
    const char* name;
    std::function<void(world&)> run;
    worldKind kind = {};
  } rows[] = {
      {"a stream opened, nothing sent",
       [](world& w) {
         w.streams->handle("/Echo.Talk", [](const core::Context&, rpctypes::Stream&) { return core::Error(); });
         std::shared_ptr<rpctypes::Stream> s = w.talk();
         task owner([&] { w.closeAndDrop(); });
         owner.join("Close");
         std::string got;
         task reader([&] { got = recvError(*s); });
         reader.join("the stream's receive");
         EXPECT_EQ(got, rpc::statusClosing().Message());
       }},
      {"a stream opened after Close, then the channel dropped",
       [](world& w) {
         (void)w.built.cc->Close();
         std::shared_ptr<rpctypes::Stream> s = w.talk();
         w.built.cc.reset();
         std::string got;
         task reader([&] { got = recvError(*s); });
         reader.join("the stream's receive");
         EXPECT_EQ(got, rpc::statusClosing().Message());
       }},
      {"a second Close returns while the first is parked inside, and its owner drops the channel",
       [](world& w) {
         core::Signal parked, gate;
         std::atomic<std::thread::id> parker{};
         auto hold = rpc::holdPoint().ScopedReplace([&](std::string_view point) {
           if (point != "channel waits for its picks" || std::this_thread::get_id() != parker.load()) return;
           parked.Close();
           gate.Wait();
         });
         rpc::ClientConn* raw = w.built.cc.get();
         task first([&] {
           parker = std::this_thread::get_id();
           EXPECT_FALSE(raw->Close());
         });
         parked.Wait();
         task second([&] {
           EXPECT_FALSE(w.built.cc->Close());
           w.built.cc.reset();
         });
         second.join("the second Close");
         gate.Close();
         first.join("the first Close");
       }},
      {"Close from a start interceptor",
       [](world& w) {
         w.built.cc->interceptor = closingAtStart(w);
         EXPECT_EQ(plainReturns(w).Message(), rpc::statusClosing().Message());
       }},
      {"Close from the finished hooks",
       [](world& w) {
         std::atomic<bool> once{false};
         rpctest::ScopedHooks hooks({{"close", [&](rpc::hookEvent e, rpc::Call&, rpctrace::Payload&) {
                                        if (e == rpc::hookClientFinished && !once.exchange(true)) w.closeAndDrop();
                                      }}});
         const core::Error err = plainReturns(w);
         EXPECT_FALSE(err) << err.Message();
       }},
      {"Close from a call option's after",
       [](world& w) {
         const core::Error err = plainReturns(w, {std::make_shared<closingOption>(w)});
         EXPECT_FALSE(err) << err.Message();
       }},
      {"Close from a send interceptor, the call holding its pick",
       [](world& w) {
         w.built.cc->interceptor = closingAtSend(w);
         EXPECT_EQ(plainReturns(w).Message(), rpc::statusClosing().Message());
       }},
      {"Close from the balancer's Get, the pick counted",
       [](world& w) {
         w.balancer->closer = &w;
         EXPECT_EQ(plainReturns(w).Message(), rpc::statusClosing().Message());
       }},
      {"a call's request written after its last connection check, on the wire the owner's Close closed, before "
       "the close fails the connection's calls",
       [](world& w) {
         const core::Signal checked, mayWrite, closeParked, closeGoesOn;
         const auto call = std::make_shared<std::atomic<bool>>(true);
         const auto close = std::make_shared<std::atomic<bool>>(true);
         auto hold = rpc::holdPoint().ScopedReplace([=](std::string_view point) {
           if (point == "call's connection checked before its write" && call->exchange(false)) {
             checked.Close();
             mayWrite.Wait();
           } else if (point == "backend connection fails its calls" && close->exchange(false)) {
             closeParked.Close();
             closeGoesOn.Wait();
           }
         });
         core::Error err;
         task caller([&] { err = w.plain(); });
         checked.Wait();
         task owner([&w] { w.closeAndDrop(); });
         closeParked.Wait();
         // The failed write takes the call off the connection's list: the
         // close, let go after the call returned, never reaches it.
         mayWrite.Close();
         caller.join("the call");
         closeGoesOn.Close();
         owner.join("Close");
         EXPECT_EQ(err.Message(), rpc::statusClosing().Message());
       }},
      {"Close from an action of the caller's context, then the context is cancelled",
       [](world& w) {
         core::Signal handling;
         w.echo.plain = [&w, handling](const core::Context&, const EchoRequest&, EchoResponse*) {
           handling.Close();
           w.release.Wait();
           return core::Error();
         };
         auto [ctx, cancel] = core::WithCancel(core::Context::Background());
         // Registered before the call's own watch: it runs first.
         auto stop = core::AfterDone(ctx, [&w] { w.closeAndDrop(); });
         core::Error err;
         task caller([&, ctx = ctx] { err = w.plain(ctx); });
         handling.Wait();
         task canceller([&, cancel = cancel] { cancel(); });
         canceller.join("the canceller");
         caller.join("the call");
         EXPECT_EQ(err.Message(), rpc::statusClosing().Message());
       }},
      {"a stream the peer ended, the application's side still open",
       [](world& w) {
         std::shared_ptr<rpctypes::Stream> s = peerEnded(w);
         task owner([&] { w.closeAndDrop(); });
         owner.join("Close");
         s.reset();
       }},
      {"a stream the peer ended whose handle goes without CloseSend",
       [](world& w) {
         peerEnded(w).reset();
         task owner([&] { w.closeAndDrop(); });
         owner.join("Close");
       }},
      {"a stream the peer ended, then a send and the half-close after the owner closed",
       [](world& w) {
         std::shared_ptr<rpctypes::Stream> s = peerEnded(w);
         task owner([&] { w.closeAndDrop(); });
         owner.join("Close");
         core::Error sent, halfClosed;
         task sender([&] {
           sent = s->SendProto(EchoRequest());
           halfClosed = s->CloseSend();
         });
         sender.join("the stream's send and half-close");
         EXPECT_FALSE(sent) << sent.Message();
         EXPECT_EQ(halfClosed.Message(), rpc::statusClosing().Message());
       }},
      {"a legacy stream not read, the owner closing",
       [](world& w) {
         legacyNotRead(w, [](const std::function<void()>& close) {
           task owner(close);
           owner.join("Close");
         });
       },
       {.legacy = true}},
      {"a legacy stream not read, closed on the would-be reader's thread",
       [](world& w) {
         legacyNotRead(w, [](const std::function<void()>& close) {
           task reader([&] { close(); });
           reader.join("the reader's Close");
         });
       },
       {.legacy = true}},
      {"a stub used after the owner closed and let go",
       [](world& w) {
         w.closeAndDrop();
         EXPECT_EQ(plainReturns(w).Message(), rpc::statusClosing().Message());
         w.dropStubs();
         w.tasks.awaitFreed(w.channel);
       }},
      {"a stub made from a channel whose own variable went out of scope at once",
       [](world& w) {
         rpc::Client stub;
         std::weak_ptr<rpc::ClientConn> freed;
         {
           builtChannel b = buildChannel({.protocol = "tcp", .addrs = {w.server->address()}});
           freed = b.cc->weak_from_this();
           stub.ClientInit(b.cc, &rillettest::EchoServiceDesc);
         }
         for (int i = 0; i < 2; ++i) {
           EchoRequest req;
           EchoResponse resp;
           rpc::ClientCallDesc desc;
           desc.MethodName = "/Echo.Plain";
           desc.Request = &req;
           desc.Reply = &resp;
           const core::Error err = stub.InternalCall(core::Context::Background(), std::move(desc)).err;
           EXPECT_FALSE(err) << err.Message();
         }
         stub = rpc::Client();
         w.tasks.awaitFreed(freed);
       }},
      {"the last user goes without Close, a backend connected",
       [](world& w) {
         const core::Error err = plainReturns(w);
         EXPECT_FALSE(err) << err.Message();
         w.dropStubs();
         task owner([&] { w.built.cc.reset(); });
         owner.join("the owner's let-go");
         w.tasks.awaitFreed(w.channel);
         w.tasks.awaitEnded();
         task server([&] { w.server->awaitLetGo(1); });
         server.join("the server's end of the connection");
       }},
      {"the last user goes without Close, no address yet",
       [](world& w) {
         w.dropStubs();
         task owner([&] { w.built.cc.reset(); });
         owner.join("the owner's let-go");
         w.tasks.awaitFreed(w.channel);
         w.tasks.awaitEnded();
       },
       {.noAddress = true}},
      {"Close in a stream's first send interceptor while another call is inside the balancer's Get, "
       "the stream's pick given back meanwhile",
       [](world& w) {
         // The other call parks inside Get, its pick counted.
         w.balancer->parkNextGet = true;
         core::Error other;
         task caller([&] { other = w.plain(); });
         w.balancer->inGet.Wait();

         // The stream's first message closes the channel from its send
         // interceptor, on the stream's sending task, which holds the
         // stream's pick.
         core::Signal closeWaits;
         auto hold = rpc::holdPoint().ScopedReplace([&](std::string_view point) {
           if (point == "channel waits for its picks") closeWaits.Close();
         });
         const core::Signal dropped = closeAtFirstSend(w, [] {});
         w.streams->handle("/Echo.Talk", [](const core::Context&, rpctypes::Stream&) { return core::Error(); });
         auto [ctx, cancel] = core::WithCancel(core::Context::Background());
         std::shared_ptr<rpctypes::Stream> s =
             w.streaming.NewStream(ctx, "/Echo.Talk", rillettest::EchoServiceDesc.Streams[0], {});
         // Close reads the verbosity once, as it begins.
         ASSERT_TRUE(logging::SetVerbosity("2").ok());
         (void)s->SendProto(EchoRequest());
         closeWaits.Wait();

         // The stream's call task gives the stream's pick back. Close then
         // either waits on (its log says so) or closes the balancer.
         closeDecides(w, "shutting down: up=0, active=1", cancel);
         w.balancer->leaveGet.Close();
         caller.join("the call inside Get");
         w.balancer->closed.Wait();
         EXPECT_FALSE(w.balancer->closedDuringGet.load());
         EXPECT_EQ(other.Message(), rpc::statusClosing().Message());
         s.reset();
         if (!dropped.WaitFor(kBound)) hung("the owner's Close in the send interceptor");
       }},
      {"Close in a stream's first send interceptor while the stream's call task gives the stream's pick back "
       "through the balancer's Put",
       [](world& w) {
         w.streams->handle("/Echo.Talk", [](const core::Context&, rpctypes::Stream&) { return core::Error(); });
         const core::Signal inInterceptor;
         const core::Signal dropped = closeAtFirstSend(w, [&w, inInterceptor] {
           inInterceptor.Close();
           w.balancer->inPut.Wait();
         });
         w.balancer->parkNextPut = true;
         // Close reads the verbosity once, as it begins.
         ASSERT_TRUE(logging::SetVerbosity("2").ok());
         auto [ctx, cancel] = core::WithCancel(core::Context::Background());
         std::shared_ptr<rpctypes::Stream> s =
             w.streaming.NewStream(ctx, "/Echo.Talk", rillettest::EchoServiceDesc.Streams[0], {});
         task sender([&] { (void)s->SendProto(EchoRequest()); });
         inInterceptor.Wait();
         // The stream's call task gives the pick back: its Put parks. Close
         // then either waits for it (its log says so) or closes the balancer.
         closeDecides(w, "waits for the balancer's Puts: 1", cancel);
         w.balancer->leavePut.Close();
         sender.join("the stream's first send");
         w.balancer->closed.Wait();
         EXPECT_FALSE(w.balancer->closedDuringPut.load());
         EXPECT_FALSE(w.balancer->putAfterClose.load());
         s.reset();
         if (!dropped.WaitFor(kBound)) hung("the owner's Close in the send interceptor");
       }},
      {"a legacy stream answered in full, a slow reader, the owner closes", legacyAnsweredReadAfterClose,
       {.legacy = true}},
      {"a dial function parked mid-dial when the owner closes and lets go", parkedMidDial,
       {.dialFunc = [] { return rpc::NetDialFunc(parkedDial()); }}},
      {"a stream whose context is cancelled while its first message is in a send interceptor",
       [](world& w) {
         auto [ctx, cancel] = core::WithCancel(core::Context::Background());
         cancelledInSendInterceptor(w, ctx, cancel, rpcstatus::Canceled);
       }},
      {"a stream whose deadline passes while its first message is in a send interceptor",
       [](world& w) {
         core::FakeClock clock;
         auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
         cancelledInSendInterceptor(w, ctx, [&clock] { clock.Advance(6s); }, rpcstatus::DeadlineExceeded);
         cancel();
       }},
      {"a stream's last handle dropped before it sent, no address", droppedBeforeItSent,
       {.noAddress = true}},
      {"a stream's last handle dropped before it sent, a backend that never answers the dial",
       [](world& w) {
         core::Signal dialled;
         w.fake->serve([dialled](fakeSession& s) {
           (void)s.readRequest();
           dialled.Close();
           s.awaitClose();
         });
         if (!dialled.WaitFor(kBound)) hung("the channel's dial");
         droppedBeforeItSent(w);
       },
       {.legacy = true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    world w(row.kind);
    row.run(w);
  }
}

}  // namespace
}  // namespace rillet::teardowntest
