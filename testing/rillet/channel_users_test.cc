// The users of a channel (its owner's handle, stubs, calls, stream handles)
// and what the last one's drop does: a channel let go before it was set up,
// a stub bound through the channel's own pointer (outside and inside the
// channel's tasks, kept by its balancer or its address watcher), a balancer
// the close lets go while the dialer uses it, the last user dropped on the
// address updater's own task and on another channel's task, a stream handle
// dropped as its call ends, and a legacy answer that came whole, ending in an
// application error, read only after the owner's Close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/bounded_queue.h"
#include "core/context.h"
#include "core/context_done.h"
#include "core/signal.h"
#include "core/temp_dir.h"
#include "core/timer.h"
#include "net/rpc/call.h"
#include "net/rpc/client.h"
#include "net/rpc/call_hooks.h"
#include "net/rpc/channel_options.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/legacy_delivery.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/test_scoped_hooks.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/intercept/intercept.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctypes/stream.h"
#include "rillettest/echo.pb.h"
#include "rillettest/echo.rillet.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/fake_server.h"
#include "testing/rillet/legacy_answer.h"
#include "testing/rillet/counted_tasks.h"
#include "testing/rillet/loopback_server.h"
#include "testing/rillet/loopback_stream.h"
#include "testing/rillet/loopback_test_support.h"

namespace rillet::channelusers {
namespace {

using namespace std::chrono_literals;

// An Echo server on loopback and a channel to it, the core's tasks counted:
// every task has ended, and the server gone, once it goes.
struct echoChannel {
  ~echoChannel() { (void)built.watcher->Close(); }

  countedTasks tasks;  // first: it outlives the rest
  core::TempDir dir{"channel_users"};
  echoService echo;
  std::unique_ptr<loopbackServer> server = echoServer("tcp", dir, echo);
  builtChannel built = buildChannel({.protocol = "tcp", .addrs = {server->address()}});
  const std::weak_ptr<rpc::ClientConn> channel = built.cc->weak_from_this();
};

// A program that makes a channel and lets it go before configuring it (its
// setup failed) must not crash: the last user's drop closes a channel with
// no balancer and no address source.
TEST(ChannelUsersTest, LastUserOfAChannelNeverConfigured) {
  countedTasks tasks;
  std::weak_ptr<rpc::ClientConn> channel;
  {
    std::shared_ptr<rpc::ClientConn> cc = rpc::ClientConn::New();
    channel = cc->weak_from_this();
  }
  tasks.awaitFreed(channel);
}

// The channel's own pointer (shared_from_this, or a weak_from_this locked)
// has the user handle's type but is a holder's: a stub bound through it is a
// user all the same, so its calls go on after the owner let go, and the
// channel goes with the stub.
TEST(ChannelUsersTest, StubBoundThroughTheChannelsOwnPointerAfterTheOwnerLetsGo) {
  echoChannel e;
  rpc::Client stub;
  stub.ClientInit(e.channel.lock(), &rillettest::EchoServiceDesc);
  auto plain = [&stub] {
    rillettest::EchoRequest req;
    req.set_text("hello");
    rillettest::EchoResponse resp;
    rpc::ClientCallDesc desc;
    desc.MethodName = "/Echo.Plain";
    desc.Request = &req;
    desc.Reply = &resp;
    return stub.InternalCall(core::Context::Background(), std::move(desc)).err;
  };
  const core::Error first = plain();
  EXPECT_FALSE(first) << first.Message();
  e.built.cc.reset();
  const core::Error after = plain();
  EXPECT_FALSE(after) << after.Message();
  stub = rpc::Client();
  e.tasks.awaitFreed(e.channel);
}

// An address updater, as an embedding program writes one, that takes a user
// reference of its channel (ClientConn::user) for the time of an update. The
// owner lets go meanwhile, so the update's reference is the last user: its
// drop on the updater's own task must not wait for that task's end.
TEST(ChannelUsersTest, LastUserDroppedOnTheAddressUpdaterTask) {
  countedTasks tasks;
  auto watcher = std::make_shared<staticAddrWatcher>(std::vector<std::string>{});
  std::shared_ptr<rpc::ClientConn> cc = rpc::ClientConn::New();
  cc->protocol = "tcp";
  cc->addr = "backend.test:80";
  cc->watcher = watcher;
  cc->balancer = std::make_shared<roundRobinBalancer>();
  const std::weak_ptr<rpc::ClientConn> channel = cc->weak_from_this();
  const core::Signal inUpdate, leaveUpdate;
  rpc::ClientConn& ch = *cc;
  ASSERT_TRUE(ch.lock());
  ch.startAddrUpdaterLocked([&ch, watcher, inUpdate, leaveUpdate] {
    const std::shared_ptr<core::BoundedQueue<rpc::AddrUpdate>> updates = watcher->Updates();
    for (;;) {
      core::Result<rpc::AddrUpdate> update = updates->Receive(watcher->done());
      if (!update.ok()) break;
      const std::shared_ptr<rpc::ClientConn> user = ch.user();
      if (user == nullptr) continue;
      inUpdate.Close();
      leaveUpdate.Wait();
      for (const std::string& addr : update->Addrs) (void)user->netAddrConn(addr);
    }
  });
  ch.unlock();
  ASSERT_TRUE(inUpdate.WaitFor(20s));
  cc.reset();  // the update's reference is now the last user
  leaveUpdate.Close();
  tasks.awaitFreed(channel);
  (void)watcher->Close();
}

// A channel made by New with `watcher` and a round-robin balancer, no task
// started yet.
std::shared_ptr<rpc::ClientConn> bareChannel(std::shared_ptr<staticAddrWatcher> watcher) {
  std::shared_ptr<rpc::ClientConn> cc = rpc::ClientConn::New();
  cc->protocol = "tcp";
  cc->addr = "backend.test:80";
  cc->watcher = std::move(watcher);
  cc->balancer = std::make_shared<roundRobinBalancer>();
  return cc;
}

// An address updater that binds a stub through its channel's own pointer
// (a holder's, as the channel's tasks hold it) for its whole life, say to
// ask a name service through the channel. The owner lets go: the channel
// must close (its users are gone) and be freed.
TEST(ChannelUsersTest, UpdaterStubThroughTheOwnPointerDoesNotKeepTheChannelOpen) {
  countedTasks tasks;
  auto watcher = std::make_shared<staticAddrWatcher>(std::vector<std::string>{});
  std::shared_ptr<rpc::ClientConn> cc = bareChannel(watcher);
  const std::weak_ptr<rpc::ClientConn> channel = cc->weak_from_this();
  const core::Signal bound;
  rpc::ClientConn& ch = *cc;
  ASSERT_TRUE(ch.lock());
  ch.startAddrUpdaterLocked([&ch, watcher, bound] {
    rpc::Client resolver;
    resolver.ClientInit(ch.shared_from_this(), nullptr);
    bound.Close();
    const std::shared_ptr<core::BoundedQueue<rpc::AddrUpdate>> updates = watcher->Updates();
    for (;;) {
      core::Result<rpc::AddrUpdate> update = updates->Receive(watcher->done());
      if (!update.ok()) break;
    }
  });
  ch.unlock();
  ASSERT_TRUE(bound.WaitFor(20s));
  cc.reset();  // the owner was the last user: its drop starts the close
  tasks.awaitFreed(channel);
}

// Binds a stub through the channel's own pointer, once, on the thread that
// first asks, and keeps it. On one of the channel's tasks that is a holder's
// stub: the channel holds what lent it, which holds the channel.
class holderStub {
 public:
  explicit holderStub(std::weak_ptr<rpc::ClientConn> channel) : channel_(std::move(channel)) {}

  void bind() {
    std::call_once(once_, [this] {
      std::shared_ptr<rpc::ClientConn> own = channel_.lock();
      if (own == nullptr) return;
      stub_.ClientInit(std::move(own), &rillettest::EchoServiceDesc);
      boundAsUser_ = stub_.Conn->isUser(stub_.Conn);
      bound_.Close();
    });
  }
  // Closed once bound.
  const core::Signal& bound() const { return bound_; }
  bool boundAsUser() const { return boundAsUser_.load(); }

 private:
  const std::weak_ptr<rpc::ClientConn> channel_;
  std::once_flag once_;
  rpc::Client stub_;
  const core::Signal bound_;
  std::atomic<bool> boundAsUser_{false};
};

// A balancer that reports its load through the channel it balances: it
// binds its stub when the first backend comes up (Up runs on the dialer's
// task).
class reportingThroughItsChannel final : public roundRobinBalancer {
 public:
  explicit reportingThroughItsChannel(std::weak_ptr<rpc::ClientConn> channel) : stub(std::move(channel)) {}
  void Up(const rpc::netAddr& addr) override {
    stub.bind();
    roundRobinBalancer::Up(addr);
  }

  holderStub stub;
};

// An address watcher that asks a name service through the channel it feeds:
// it binds its stub when its updates are first asked for (on the address
// updater's task).
class resolvingThroughItsChannel final : public rpc::AddrWatcher {
 public:
  resolvingThroughItsChannel(std::weak_ptr<rpc::ClientConn> channel, std::vector<std::string> addrs)
      : stub(std::move(channel)), list_(std::move(addrs)) {}
  core::Error Close() override { return list_.Close(); }
  std::shared_ptr<core::BoundedQueue<rpc::AddrUpdate>> Updates() override {
    stub.bind();
    return list_.Updates();
  }
  const core::Context& done() const { return list_.done(); }

  holderStub stub;

 private:
  staticAddrWatcher list_;
};

// A balancer or an address watcher that keeps a holder's stub of its
// channel: the owner lets go (after its Close, or without), and the channel,
// closed, must be freed with what it lent, every task ended.
TEST(ChannelUsersTest, LentObjectKeepingAHoldersStubDoesNotKeepTheClosedChannelConcurrent) {
  const struct {
    const char* name;
    bool balancerBinds;
    bool watcherBinds;
    bool closeFirst;
  } rows[] = {
      {"the balancer's stub, the last user dropped", true, false, false},
      {"the watcher's stub, the last user dropped", false, true, false},
      {"both stubs, the owner's Close first", true, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    countedTasks tasks;
    core::TempDir dir{"channel_users"};
    echoService echo;
    std::unique_ptr<loopbackServer> server = echoServer("tcp", dir, echo);
    std::shared_ptr<rpc::ClientConn> cc = rpc::ClientConn::New();
    const std::weak_ptr<rpc::ClientConn> channel = cc->weak_from_this();
    const std::weak_ptr<rpc::ClientConn> none;
    auto balancer = std::make_shared<reportingThroughItsChannel>(row.balancerBinds ? channel : none);
    auto watcher = std::make_shared<resolvingThroughItsChannel>(row.watcherBinds ? channel : none,
                                                               std::vector<std::string>{server->address()});
    const std::weak_ptr<reportingThroughItsChannel> lentBalancer = balancer;
    const std::weak_ptr<resolvingThroughItsChannel> lentWatcher = watcher;
    cc->protocol = "tcp";
    cc->addr = "backend.test:80";
    cc->balancer = std::move(balancer);
    cc->watcher = watcher;
    rpc::ClientConn& ch = *cc;
    ASSERT_TRUE(ch.lock());
    ch.startAddrUpdaterLocked([&ch, watcher = std::move(watcher)] {
      const std::shared_ptr<core::BoundedQueue<rpc::AddrUpdate>> updates = watcher->Updates();
      for (;;) {
        core::Result<rpc::AddrUpdate> update = updates->Receive(watcher->done());
        if (!update.ok()) break;
        for (const std::string& addr : update->Addrs) (void)ch.netAddrConn(addr);
      }
    });
    ch.unlock();
    // Bound while the owner holds the channel (a stub outside its tasks
    // would be a user, which keeps it open by contract).
    if (row.balancerBinds) {
      const std::shared_ptr<reportingThroughItsChannel> lent = lentBalancer.lock();
      ASSERT_NE(lent, nullptr);
      ASSERT_TRUE(lent->stub.bound().WaitFor(countedTasks::kBound));
      EXPECT_FALSE(lent->stub.boundAsUser());
    }
    if (row.watcherBinds) {
      const std::shared_ptr<resolvingThroughItsChannel> lent = lentWatcher.lock();
      ASSERT_NE(lent, nullptr);
      ASSERT_TRUE(lent->stub.bound().WaitFor(countedTasks::kBound));
      EXPECT_FALSE(lent->stub.boundAsUser());
    }
    if (row.closeFirst) {
      EXPECT_FALSE(cc->Close());
    }
    cc.reset();
    tasks.awaitFreed(channel);
    tasks.awaitEnded();
    EXPECT_TRUE(lentBalancer.expired());
    EXPECT_TRUE(lentWatcher.expired());
  }
}

// A balancer that adds to the client's options, asked on the dialer's task
// after the handshake, and goes on there only when the test resumes it.
class optionsAcrossTheClose final : public roundRobinBalancer, public rpc::ClientChannelOptionSetter {
 public:
  optionsAcrossTheClose(core::Signal asked, core::Signal resume)
      : asked_(std::move(asked)), resume_(std::move(resume)) {}
  void SetClientChannelOptions(RPC_ClientChannelOptions&) override {
    const core::Signal resume = resume_;
    steps_.push_back("asked");
    asked_.Close();
    EXPECT_TRUE(resume.WaitFor(countedTasks::kBound));
    steps_.push_back("resumed");
  }

 private:
  const core::Signal asked_, resume_;
  std::vector<std::string> steps_;  // on the dialer's task
};

// The owner closes and lets go while the dialer asks the balancer for its
// options: the close lets the balancer go, and the dialer's use holds a
// reference of its own until it returns.
TEST(ChannelUsersTest, BalancerLetGoWhileTheDialerAsksItForOptionsConcurrent) {
  countedTasks tasks;
  core::TempDir dir{"channel_users"};
  echoService echo;
  std::unique_ptr<loopbackServer> server = echoServer("tcp", dir, echo);
  const core::Signal asked, resume;
  auto balancer = std::make_shared<optionsAcrossTheClose>(asked, resume);
  const std::weak_ptr<optionsAcrossTheClose> lent = balancer;
  builtChannel built = buildChannel({.protocol = "tcp", .addrs = {server->address()}, .balancer = std::move(balancer)});
  const std::weak_ptr<rpc::ClientConn> channel = built.cc->weak_from_this();
  ASSERT_TRUE(asked.WaitFor(countedTasks::kBound));
  EXPECT_FALSE(built.cc->Close());
  built.cc.reset();
  resume.Close();
  tasks.awaitFreed(channel);
  tasks.awaitEnded();
  EXPECT_TRUE(lent.expired());
}

// The last user of channel B dropped on a task of channel A, while A's task
// holds a lock B's close would take: the drop only starts B's close, on a
// task of B's own, and returns at once.
TEST(ChannelUsersTest, LastUserOfOneChannelDroppedOnAnotherChannelsTask) {
  countedTasks tasks;
  std::shared_ptr<rpc::ClientConn> a = bareChannel(nullptr);
  std::shared_ptr<rpc::ClientConn> b = bareChannel(nullptr);
  const std::weak_ptr<rpc::ClientConn> wa = a->weak_from_this(), wb = b->weak_from_this();
  const core::Signal done;
  a->startTaskUnlocked([b = std::move(b), done]() mutable {
    rpc::ClientConn& channelB = *b;
    std::lock_guard held(channelB.mu);
    b.reset();
    done.Close();
  });
  ASSERT_TRUE(done.WaitFor(20s)) << "the drop waited for B's close";
  a.reset();
  tasks.awaitFreed(wa);
  tasks.awaitFreed(wb);
}

// Only New makes a channel: one made any other way would have no users'
// count, so its calls could not hold it and its last drop would not close it.
static_assert(!std::is_default_constructible_v<rpc::ClientConn>);
static_assert(!std::is_constructible_v<rpc::ClientConn, std::shared_ptr<rpc::ClientConn>>);
static_assert(!std::is_copy_constructible_v<rpc::ClientConn>);

// A balancer whose Close waits up to 300 ms for its last load report, as one
// that flushes its reports does: a bounded wait, which needs the timer task.
class reportingBalancer final : public roundRobinBalancer {
 public:
  explicit reportingBalancer(core::Signal lastReport) : lastReport_(std::move(lastReport)) {}
  core::Error Close() override {
    reportedInTime_ = lastReport_.WaitFor(300ms);
    return roundRobinBalancer::Close();
  }
  // Read once the channel is freed (its close ran before).
  bool reportedInTime() const { return reportedInTime_; }

 private:
  const core::Signal lastReport_;
  std::atomic<bool> reportedInTime_{false};
};

// What a row keeps alive until the channel is freed.
struct timerRowState {
  std::optional<core::Timer> timer;
  core::Context ctx = core::Context::Background();
  core::CancelFunc cancel;
  std::function<bool()> unwatch;
  std::unique_ptr<rpc::Call> call;
};

// The channel closed or let go where only the timer task runs (a timer's
// action, a deadline's context action), or closed while a call's deadline
// comes: the close must neither wait for the timer task nor stop it. The
// balancer's last report comes from another timer, due 100 ms after the row
// begins: it fires on time (within the balancer's 300 ms bound), and the
// channel is freed.
TEST(ChannelUsersTest, ClosedOrLetGoWhereTheTimerTaskRunsConcurrent) {
  const struct {
    const char* name;
    std::function<void(std::shared_ptr<rpc::ClientConn>, timerRowState&, countedTasks&)> act;
  } rows[] = {
      {"the last user dropped in a timer's action",
       [](std::shared_ptr<rpc::ClientConn> owner, timerRowState& keep, countedTasks&) {
         keep.timer.emplace(0ms, [owner = std::move(owner)]() mutable { owner.reset(); });
       }},
      {"the last user held by a deadline's context action",
       [](std::shared_ptr<rpc::ClientConn> owner, timerRowState& keep, countedTasks&) {
         std::tie(keep.ctx, keep.cancel) = core::WithTimeout(core::Context::Background(), 1ms);
         keep.unwatch = core::AfterDone(keep.ctx, [owner = std::move(owner)] {});
       }},
      {"Close in a deadline's context action, then the owner lets go",
       [](std::shared_ptr<rpc::ClientConn> owner, timerRowState& keep, countedTasks&) {
         std::tie(keep.ctx, keep.cancel) = core::WithTimeout(core::Context::Background(), 1ms);
         keep.unwatch = core::AfterDone(keep.ctx, [user = owner] { EXPECT_FALSE(user->Close()); });
         owner.reset();
       }},
      {"Close on a plain thread while a call's deadline comes",
       [](std::shared_ptr<rpc::ClientConn> owner, timerRowState& keep, countedTasks& tasks) {
         std::tie(keep.ctx, keep.cancel) = core::WithTimeout(core::Context::Background(), 50ms);
         keep.call = std::unique_ptr<rpc::Call>(new rpc::Call(rpc::Call::ForClient(owner, keep.ctx)));
         keep.call->watchParentDone();
         tasks.counting([&] { rpc::startTask()([owner = std::move(owner)] { (void)owner->Close(); }); });
         tasks.awaitCounted("the owner's Close");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    countedTasks tasks;
    const core::Signal lastReport;
    auto balancer = std::make_shared<reportingBalancer>(lastReport);
    std::shared_ptr<rpc::ClientConn> cc = bareChannel(nullptr);
    cc->balancer = balancer;
    const std::weak_ptr<rpc::ClientConn> channel = cc->weak_from_this();
    const core::Timer later(100ms, [lastReport] { lastReport.Close(); });
    timerRowState keep;
    row.act(std::move(cc), keep, tasks);
    keep.call.reset();
    tasks.awaitFreed(channel);
    EXPECT_TRUE(balancer->reportedInTime()) << "the timer due 100 ms later did not fire within 300 ms";
  }
}

// The owner closes in an action of a call's context, run by the task that
// cancels it, while the call, its pick held, waits in a send interceptor for
// that context's end. The interceptor's wake-up is a later action of the same
// context, which runs only once the close's action returns: the close begins
// there (the call then ends with the closing status) and goes on on a task.
TEST(ChannelUsersTest, CloseInACancellersContextActionConcurrent) {
  echoChannel e;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  const core::Signal inInterceptor;
  auto ic = std::make_shared<intercept::Interceptor>();
  ic->ClientSend.push_back([inInterceptor, ctx = ctx](const intercept::Params*, intercept::SendCallData*) {
    inInterceptor.Close();
    core::DoneSignal(ctx).Wait();
    return intercept::ActionPtr();
  });
  e.built.cc->interceptor = ic;
  const std::function<bool()> unwatch =
      core::AfterDone(ctx, [owner = e.built.cc] { EXPECT_FALSE(owner->Close()); });
  rpc::Client stub;
  stub.ClientInit(e.built.cc, &rillettest::EchoServiceDesc);
  core::Error err;
  std::thread caller([&, ctx = ctx] {
    rillettest::EchoResponse resp;
    err = echoPlain(stub, ctx, "hello", resp);
  });
  ASSERT_TRUE(inInterceptor.WaitFor(countedTasks::kBound));
  e.tasks.counting([cancel = cancel] { rpc::startTask()([cancel] { cancel(); }); });
  e.tasks.awaitCounted("the canceller, running the context's actions");
  caller.join();
  EXPECT_EQ(err.Message(), rpc::statusClosing().Message());
  stub = rpc::Client();
  e.built.cc.reset();
  e.tasks.awaitFreed(e.channel);
}

// The result of a call an address updater made, read once it is set.
struct updaterCallResult {
  const core::Signal set;
  core::Error err;  // written before `set` closes
};

// An address updater that asks a name service through its own channel: it
// binds a stub on its own task (a holder's) and waits in a call through it
// (a watch stream, or a unary call with no deadline) when the owner lets go.
// The call is a holder too, so the channel closes; the call ends with the
// closing status, the updater then ends, and so does every task.
TEST(ChannelUsersTest, UpdatersCallsThroughItsOwnStubDoNotKeepTheChannelOpen) {
  for (const bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "a watch stream" : "a unary call with no deadline");
    countedTasks tasks;
    core::TempDir dir{"channel_users"};
    const core::Signal waiting, release;
    echoService echo;
    echo.plain = [waiting, release](const core::Context&, const rillettest::EchoRequest&, rillettest::EchoResponse*) {
      waiting.Close();
      release.Wait();
      return core::Error();
    };
    std::unique_ptr<loopbackServer> server = echoServer("tcp", dir, echo);
    auto streams = std::make_unique<loopbackStreams>(*server);
    streams->handle("/Echo.Talk", [waiting, release](const core::Context&, rpctypes::Stream&) {
      waiting.Close();
      release.Wait();
      return core::Error();
    });
    auto watcher = std::make_shared<staticAddrWatcher>(std::vector<std::string>{});
    std::shared_ptr<rpc::ClientConn> cc = bareChannel(watcher);
    const std::weak_ptr<rpc::ClientConn> channel = cc->weak_from_this();
    auto result = std::make_shared<updaterCallResult>();
    rpc::ClientConn& ch = *cc;
    ASSERT_TRUE(ch.lock());
    ch.startAddrUpdaterLocked([&ch, watcher, stream, result, address = server->address()] {
      (void)ch.netAddrConn(address);
      rpc::Client resolver;
      resolver.ClientInit(ch.shared_from_this(), &rillettest::EchoServiceDesc);
      resolver.SetServiceName("Echo");
      rillettest::EchoRequest req;
      rillettest::EchoResponse resp;
      if (stream) {
        std::shared_ptr<rpctypes::Stream> s =
            resolver.NewStream(core::Context::Background(), "/Echo.Talk", rillettest::EchoServiceDesc.Streams[0], {});
        result->err = s->SendProto(req);
        if (!result->err) result->err = s->RecvProto(&resp);
      } else {
        rpc::ClientCallDesc desc;
        desc.MethodName = "/Echo.Plain";
        desc.Request = &req;
        desc.Reply = &resp;
        result->err = resolver.InternalCall(core::Context::Background(), std::move(desc)).err;
      }
      result->set.Close();
      const std::shared_ptr<core::BoundedQueue<rpc::AddrUpdate>> updates = watcher->Updates();
      while (updates->Receive(watcher->done()).ok()) {
      }
    });
    ch.unlock();
    ASSERT_TRUE(waiting.WaitFor(countedTasks::kBound));
    cc.reset();  // the owner was the last user
    tasks.awaitFreed(channel);
    ASSERT_TRUE(result->set.WaitFor(countedTasks::kBound));
    EXPECT_EQ(result->err.Message(), rpc::statusClosing().Message());
    release.Close();
    tasks.awaitEnded();
    streams.reset();
  }
}

// An address updater that closes its channel when its source reports the
// name gone (an update with an error): Close returns on the updater's own
// task, and the channel is freed once the updater ended.
TEST(ChannelUsersTest, CloseOnTheAddressUpdatersTask) {
  countedTasks tasks;
  auto watcher = std::make_shared<staticAddrWatcher>(std::vector<std::string>{});
  std::shared_ptr<rpc::ClientConn> cc = bareChannel(watcher);
  const std::weak_ptr<rpc::ClientConn> channel = cc->weak_from_this();
  const core::Signal closed;
  rpc::ClientConn& ch = *cc;
  ASSERT_TRUE(ch.lock());
  ch.startAddrUpdaterLocked([&ch, watcher, closed] {
    const std::shared_ptr<core::BoundedQueue<rpc::AddrUpdate>> updates = watcher->Updates();
    for (;;) {
      core::Result<rpc::AddrUpdate> update = updates->Receive(watcher->done());
      if (!update.ok()) break;
      if (!update->Err) continue;
      (void)ch.Close();
      closed.Close();
    }
  });
  ch.unlock();
  ASSERT_TRUE(watcher->Updates()->TryOffer({{}, core::Error(rpc::statusClosing())}));
  ASSERT_TRUE(closed.WaitFor(countedTasks::kBound)) << "Close on the updater's task did not return";
  EXPECT_TRUE(cc->closing.load());
  cc.reset();
  tasks.awaitFreed(channel);
}

// A stream's last handle goes while its call ends (the peer ended the stream
// at once, the application read nothing): the handle's cancellation meets
// the call task's end.
TEST(ChannelUsersTest, StreamHandleDroppedAsItsCallEndsConcurrent) {
  echoChannel e;
  auto streams = std::make_unique<loopbackStreams>(*e.server);
  streams->handle("/Echo.Talk", [](const core::Context&, rpctypes::Stream&) { return core::Error(); });
  rpc::Client stub;
  stub.ClientInit(e.built.cc, nullptr);
  stub.SetServiceName("Echo");
  for (int i = 0; i < 20; ++i) {
    std::shared_ptr<rpctypes::Stream> s =
        stub.NewStream(core::Context::Background(), "/Echo.Talk", rillettest::EchoServiceDesc.Streams[0], {});
    (void)s->SendProto(rillettest::EchoRequest());
    std::thread dropper([s = std::move(s)]() mutable { s.reset(); });
    dropper.join();
  }
  stub = rpc::Client();
  e.built.cc.reset();
  e.tasks.awaitFreed(e.channel);
}

// An answer that came whole, ending in an application error (flagged final
// or not), is not one the close cut: a reader that reads only after the
// owner's Close gets every chunk, and the call ends with the application's
// error.
void legacyAnsweredWithAnApplicationError(bool flaggedFinal) {
  countedTasks tasks;
  rpc::InitRpc();
  (void)RPC_Request::descriptor();
  const bool allowed = rpc::AllowInternalCallStream.exchange(true);
  rpc::MethodDesc method[1];
  method[0].MethodName = "Stream";
  method[0].StreamType = &rillettest::Chunk::default_instance();
  method[0].OptionalFields = rpc::MDStreamType;
  method[0].Init();
  rpc::ServiceDesc desc;
  desc.ServiceName = "S";
  desc.Methods = method;
  std::unique_ptr<fakeServer> fake = fakeServer::tcp();
  fake->serve([flaggedFinal](fakeSession& s) {
    RPC_Response appError;
    appError.set_final_response(flaggedFinal);
    appError.set_status(6);  // the legacy application error
    appError.set_app_code(7);
    appError.set_error_detail("the application failed");
    answerTwoChunks(s, appError);
  });
  builtChannel built = buildChannel({.protocol = "tcp", .addrs = {fake->address()}});
  const std::weak_ptr<rpc::ClientConn> channel = built.cc->weak_from_this();
  rpc::Client stub;
  stub.ClientInit(built.cc, &desc);
  core::Signal answered;
  rpctest::ScopedHooks hooks({{"final", [&](rpc::hookEvent e, rpc::Call&, rpctrace::Payload&) {
                                 if (e == rpc::hookClientResponse) answered.Close();
                               }}});
  auto queue = std::make_shared<rpc::LegacyStreamQueue>(1);
  core::Error err;
  std::thread caller([&] {
    rillettest::EchoRequest req;
    rillettest::EchoResponse resp;
    rpc::ClientCallDesc d;
    d.ServiceDesc = &desc;
    d.MethodDesc = &method[0];
    d.MethodName = "/S.Stream";
    d.Request = &req;
    d.Reply = &resp;
    d.Stream = queue;
    err = stub.InternalCall(core::Context::Background(), std::move(d)).err;
  });
  ASSERT_TRUE(answered.WaitFor(20s));
  (void)built.cc->Close();
  std::vector<std::string> got;
  std::thread reader([&] {
    for (;;) {
      core::Result<std::unique_ptr<google::protobuf::Message>> m = queue->Receive(core::Context::Background());
      if (!m.ok()) return;
      got.push_back(static_cast<const rillettest::Chunk&>(**m).data());
    }
  });
  caller.join();
  reader.join();
  EXPECT_TRUE(rpcstatus::IsApplicationError(err).is_application) << err.Message();
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"})) << err.Message();
  rpc::AllowInternalCallStream = allowed;
  stub = rpc::Client();
  built.cc.reset();
  tasks.awaitFreed(channel);
  (void)built.watcher->Close();
  fake.reset();
}


TEST(ChannelUsersTest, LegacyStreamAnsweredWholeWithAnApplicationErrorReadAfterClose) {
  for (const bool flaggedFinal : {true, false}) {
    SCOPED_TRACE(flaggedFinal ? "the error flagged final" : "the error not flagged final");
    legacyAnsweredWithAnApplicationError(flaggedFinal);
  }
}

}  // namespace
}  // namespace rillet::channelusers
