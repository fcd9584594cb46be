// Call monitors reading calls through the call's view, on calls placed
// through a stub and served by the loopback server: a server monitor reads
// its own call at the request and at the response with each accessor that
// works under the call's lock, client monitors read the server call their
// call was placed under (that call's lock taken), and many calls at once
// have their monitors and their handlers' background work read the same
// views.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/signal.h"
#include "net/proto2/bridge/message_set.h"
#include "net/rpc/call.h"
#include "net/rpc/call_monitors.h"
#include "net/rpc/client.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/inbound_call.h"
#include "net/rpc/proxy_header.pb.h"
#include "rillettest/echo.pb.h"
#include "rillettest/echo.rillet.h"
#include "stats/requestz/requestz.h"
#include "testing/rillet/bounded_task.h"
#include "testing/rillet/channel_builder.h"
#include "testing/rillet/loopback_server.h"
#include "testing/rillet/loopback_test_support.h"

namespace rillet::monitorstest {
namespace {

// The response extension the monitors and handlers write: a proxy header
// naming who wrote it.
void markExt(proto2::bridge::MessageSet& set, const std::string& who) {
  set.MutableExtension(rpc::ProxyHeader::message_set_extension)->set_proxy_dest(who);
}
std::string markOf(const proto2::bridge::MessageSet* set) {
  if (set == nullptr || !set->HasExtension(rpc::ProxyHeader::message_set_extension)) return "";
  return set->GetExtension(rpc::ProxyHeader::message_set_extension).proxy_dest();
}

// Keeps the mark of the response extensions a client call received.
class keepRespExt final : public rpc::CallOption {
 public:
  core::Error before(rpc::Call*) override { return {}; }
  void after(rpc::Call* call) override { mark = markOf(call->RespExt.get()); }
  std::string mark;
};

// A request-trace entry that says whether it was kept.
struct lazyText final : requestz::Payload {
  std::string String() const override { return "read by a monitor"; }
};

// A loopback Echo server, a channel to it and a stub.
class echoWorld {
 public:
  explicit echoWorld(const core::TempDir& dir) : server_(echoServer("tcp", dir, echo)) {
    built_ = buildChannel({.protocol = server_->network(), .addrs = {server_->address()}});
    stub.ClientInit(built_.cc, &rillettest::EchoServiceDesc);
  }
  ~echoWorld() {
    (void)built_.cc->Close();
    (void)built_.watcher->Close();
  }
  echoWorld(const echoWorld&) = delete;
  echoWorld& operator=(const echoWorld&) = delete;

  // A call of this server (the monitors are the process's).
  bool serves(const core::Context& ctx) const {
    auto [view, found] = rpc::Inbound(ctx);
    return found && view->LocalAddr().first.String() == server_->address();
  }
  core::Error call(const std::string& method, const std::string& text, const core::Context& ctx,
                   std::vector<std::shared_ptr<rpc::CallOption>> opts = {}) {
    EchoRequest req;
    req.set_text(text);
    EchoResponse resp;
    rpc::ClientCallDesc desc;
    desc.MethodName = method;
    desc.Request = &req;
    desc.Reply = &resp;
    desc.CallOptions = std::move(opts);
    return stub.InternalCall(ctx, std::move(desc)).err;
  }

  echoService echo;
  rpc::Client stub;

 private:
  std::unique_ptr<loopbackServer> server_;
  builtChannel built_;
};

class LoopbackMonitorsTest : public testing::Test {
 protected:
  void TearDown() override { rpc::internal::clearMonitorsForTest(); }

  core::TempDir dir_{"loopback_monitors"};
};

// Each accessor of the view that works under the call's lock, read by a
// server monitor of the call at its request and at its response, returns:
// the monitor runs with that lock held, on the thread that holds it. A row
// whose monitor waits for that lock ends the process (bounded_task.h): the
// waiting thread holds its monitor list's lock for good.
enum accessor { readInfo, addTrace, addLazyLog, modifyRespExt };
struct ownCallRow {
  const char* name;
  accessor read;
  bool atResponse;
  std::string want;        // what the monitor's read answered
  std::string clientSees;  // the mark of the response extensions the client received
};

void PrintTo(const ownCallRow& row, std::ostream* os) { *os << row.name; }

class ServerMonitorsReadTheirOwnCall : public LoopbackMonitorsTest,
                                       public testing::WithParamInterface<ownCallRow> {};

// What the monitor's read of `view` found.
std::string readOwnCall(accessor read, const rpc::InboundCall& view) {
  switch (read) {
    case readInfo: {
      const rpctypes::CallInfo got = view.Info();
      if (got.RequestID != 0 && got.RequestID == view.ID().first) return "the call's ID";
      return "ID " + std::to_string(got.RequestID);
    }
    case addTrace:
      view.Tracef("monitor of %s", view.Method());
      return "returned";
    case addLazyLog: {
      auto text = std::make_shared<lazyText>();
      view.LazyLog(text, false);
      return text.use_count() > 1 ? "kept" : "not kept";
    }
    case modifyRespExt: {
      view.ModifyRespExt([](proto2::bridge::MessageSet& set) { markExt(set, "monitor"); });
      std::string seen;
      view.ModifyRespExt([&](proto2::bridge::MessageSet& set) { seen = markOf(&set); });
      return seen;
    }
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(
    Accessors, ServerMonitorsReadTheirOwnCall,
    testing::Values(ownCallRow{"InfoAtRequest", readInfo, false, "the call's ID", ""},
                    ownCallRow{"InfoAtResponse", readInfo, true, "the call's ID", ""},
                    ownCallRow{"TracefAtRequest", addTrace, false, "returned", ""},
                    ownCallRow{"TracefAtResponse", addTrace, true, "returned", ""},
                    // The request trace begins after the monitors, at the request.
                    ownCallRow{"LazyLogAtRequest", addLazyLog, false, "not kept", ""},
                    ownCallRow{"LazyLogAtResponse", addLazyLog, true, "kept", ""},
                    ownCallRow{"ModifyRespExtAtRequest", modifyRespExt, false, "monitor", "monitor"},
                    ownCallRow{"ModifyRespExtAtResponse", modifyRespExt, true, "monitor", ""}),
    [](const testing::TestParamInfo<ownCallRow>& row) { return std::string(row.param.name); });

TEST_P(ServerMonitorsReadTheirOwnCall, AndReturn) {
  const ownCallRow& row = GetParam();
  echoWorld world(dir_);
  core::Signal returned;
  std::string got;
  auto monitor = [&](const core::Context& ctx, const rpc::ServerMonitorInfo&) {
    if (!world.serves(ctx)) return;
    got = readOwnCall(row.read, *rpc::Inbound(ctx).first);
    returned.Close();
  };
  if (row.atResponse) {
    rpc::AddServerMonitor(monitor);
  } else {
    rpc::AddServerRequestMonitor(monitor);
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kBound);
  auto ext = std::make_shared<keepRespExt>();
  const core::Error err = world.call("/Echo.Plain", "monitored", ctx, {ext});
  cancel();
  if (!returned.WaitFor(kBound)) hung(std::string("the server monitor reading its call (") + row.name + ")");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(got, row.want);
  EXPECT_EQ(ext->mark, row.clientSees);
}

// Client monitors of a call a handler places run with that call's lock
// held; the view of the handler's own server call they read takes that
// call's lock as any other reader's does. A thread of the monitor finds the
// server call's lock taken while the view modifies the call.
TEST_F(LoopbackMonitorsTest, ClientMonitorsReadTheServerCallTheirCallWasPlacedUnder) {
  echoWorld world(dir_);
  std::mutex mu;
  std::vector<std::string> seen;  // under mu
  std::atomic<std::thread::id> handlerThread{};
  core::Context serverCtx = core::Context::Background();  // set by the handler before its call
  auto probe = [&](const char* event) {
    if (std::this_thread::get_id() != handlerThread.load()) return;
    auto [view, found] = rpc::Inbound(serverCtx);
    if (!found) return;
    const bool ownID = view->Info().RequestID == view->ID().first;
    bool locked = false;
    view->ModifyRespExt([&](proto2::bridge::MessageSet& set) {
      markExt(set, "client monitor");
      rpc::Call* call = serverCallOf(serverCtx);
      task tryLock([&] {
        locked = !call->mu.try_lock();
        if (!locked) call->mu.unlock();
      });
      tryLock.join("the probe of the server call's lock");
    });
    std::lock_guard lock(mu);
    seen.push_back(std::string(event) + (ownID ? " read the server call" : " read another call") +
                   (locked ? ", its lock taken" : ", its lock free"));
  };
  rpc::AddClientRequestStartMonitor([&](const rpc::ClientMonitorInfo&) { probe("start"); });
  rpc::AddClientRequestPayloadMonitor([&](const rpc::ClientMonitorInfo&) { probe("payload"); });
  rpc::AddClientResponseMonitor([&](const rpc::ClientResponseMonitorInfo&) { probe("response"); });
  rpc::AddClientMonitor([&](const rpc::ClientMonitorInfo&) { probe("finished"); });
  core::Error inner;
  world.echo.plain = [&](const core::Context& ctx, const EchoRequest&, EchoResponse* resp) -> core::Error {
    serverCtx = ctx;
    handlerThread = std::this_thread::get_id();
    inner = world.call("/Echo.Tuned", "inner", ctx);
    handlerThread = std::thread::id();
    resp->set_text("outer");
    return {};
  };
  auto ext = std::make_shared<keepRespExt>();
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kBound);
  const core::Error err = world.call("/Echo.Plain", "outer", ctx, {ext});
  cancel();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(inner) << inner.Message();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "start read the server call, its lock taken",
                      "payload read the server call, its lock taken",
                      "response read the server call, its lock taken",
                      "finished read the server call, its lock taken",
                  }));
  EXPECT_EQ(ext->mark, "client monitor");
}

// Many calls at once: each server call's monitors read and modify it at the
// request and at the response while a background task of its handler reads
// and modifies it through the same view until the call ends. Only the
// thread that runs a call's hooks uses the lock it holds; the others take it
// (the ThreadSanitizer job checks that they do).
TEST_F(LoopbackMonitorsTest, ConcurrentCallsReadByMonitorsAndBackgroundWork) {
  constexpr int kCallers = 4;
  constexpr int kCalls = 6;
  constexpr int kMaxReads = 1'000'000;  // a background task's reads end with its call, well before
  echoWorld world(dir_);
  std::atomic<int> monitored{0};
  auto monitor = [&](const core::Context& ctx, const rpc::ServerMonitorInfo&) {
    if (!world.serves(ctx)) return;
    const std::shared_ptr<rpc::InboundCall> view = rpc::Inbound(ctx).first;
    EXPECT_EQ(view->Info().RequestID, view->ID().first);
    view->ModifyRespExt([](proto2::bridge::MessageSet& set) { markExt(set, "monitor"); });
    view->Tracef("monitored");
    monitored.fetch_add(1);
  };
  rpc::AddServerRequestMonitor(monitor);
  rpc::AddServerMonitor(monitor);
  std::mutex mu;
  std::vector<std::unique_ptr<task>> background;  // under mu
  world.echo.plain = [&](const core::Context& ctx, const EchoRequest& req, EchoResponse* resp) -> core::Error {
    std::lock_guard lock(mu);
    background.push_back(std::make_unique<task>([view = rpc::Inbound(ctx).first] {
      for (int i = 0; i < kMaxReads && view->ID().second; ++i) {
        (void)view->Info();
        view->ModifyRespExt([](proto2::bridge::MessageSet& set) { markExt(set, "background"); });
      }
    }));
    resp->set_text(req.text());
    return {};
  };
  {
    std::vector<std::unique_ptr<task>> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.push_back(std::make_unique<task>([&] {
        for (int i = 0; i < kCalls; ++i) {
          auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kBound);
          auto ext = std::make_shared<keepRespExt>();
          const core::Error err = world.call("/Echo.Plain", "concurrent", ctx, {ext});
          cancel();
          EXPECT_FALSE(err) << err.Message();
          EXPECT_FALSE(ext->mark.empty());
        }
      }));
    }
    for (auto& t : callers) t->join("a caller");
  }
  std::lock_guard lock(mu);
  for (auto& t : background) t->join("a handler's background task");
  EXPECT_EQ(background.size(), size_t{kCallers * kCalls});
  // The response monitors of the last calls may still run: at least every
  // request's.
  EXPECT_GE(monitored.load(), kCallers * kCalls);
}

}  // namespace
}  // namespace rillet::monitorstest
