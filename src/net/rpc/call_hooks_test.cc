// The call hooks: the runner and its scrubbing of private payloads, the
// monitors hook and its registries, the statistics hook, the /rpcz pages and
// what start-up puts in place.
#include "net/rpc/call_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/help/help.h"
#include "base/log/log_init.h"
#include "net/rpc/call.h"
#include "net/rpc/call_monitors.h"
#include "net/rpc/inbound_call.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstats/rpcstats.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "net/rpc/rpctypes/peer.h"
#include "net/rpc/rpcz.h"
#include "net/rpc/test_channel.h"
#include "net/rpc/test_scoped_hooks.h"
#include "privacy/context/monitoringdata/monitoringdata.h"

namespace rpc {
namespace {

using rpctest::ScopedHooks;

// Every test here starts from an initialised process and leaves shared state as it found it. The
// monitor registries and the instrumentation switch are process-wide, so whatever one test adds or
// turns off would otherwise reach the next.
class CallHooksTest : public testing::Test {
 protected:
  // Runs before each test, so the three initialisers are called many times in one process. The
  // exact list of hook names compared below holds only because a repeated InitRpc appends no
  // second set.
  void SetUp() override {
    logging::InitLog();
    InitRpc();
    monitoringdata::InitMonitoringData();
  }
  // Tests that turn instrumentation off leave it off and rely on this reset, which also runs when
  // an assertion ends a test early. LogPrivatePayloads is not reset here, so a test that sets it
  // must clear it.
  void TearDown() override {
    internal::clearMonitorsForTest();
    EnableInstrumentation = true;
  }
};

TEST_F(CallHooksTest, StartUpPutsPagesAndHooksInPlace) {
  std::vector<std::string> names;
  // The comparison covers order as well as presence, because the default runner calls the hooks in
  // list order. Adding, renaming or moving a start-up hook means changing this list too.
  for (const namedHook& h : hooks()) names.emplace_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"binaryLogHook", "numoraRPCHook", "monitorsHook", "dravelHook",
                                             "rpczHook", "requestzHook"}));
  EXPECT_EQ(statsMgr(), &rpcstats::defaultManager());
  const struct {
    const char* url;
    const char* doc;
  } kPages[] = {
      {"/rpcz", "prints statistics about this server's Rillet RPCs."},
      {"/rpcz/client", "lists active client RPC connections"},
      {"/rpcz/server", "lists active server RPC connections"},
  };
  const std::vector<help::Entry> entries = help::Entries();
  for (const auto& page : kPages) {
    SCOPED_TRACE(page.url);
    EXPECT_TRUE(help::HTTPHandlerOf(page.url));
    auto it = std::find_if(entries.begin(), entries.end(), [&](const help::Entry& e) { return e.URL == page.url; });
    // Must stop the test on a miss, since the next line dereferences the iterator.
    ASSERT_NE(it, entries.end());
    EXPECT_EQ(it->Doc.Text(), page.doc);
  }
}

TEST_F(CallHooksTest, RunnerScrubsPrivatePayloads) {
  // `pay` only views the bytes. That is enough here because they belong to a string literal, which
  // outlives each row's payload.
  struct Seen {
    std::optional<std::string_view> pay;
    int64_t len;
  };
  std::vector<Seen> seen;
  auto record = [&](hookEvent, Call&, rpctrace::Payload& p) { seen.push_back({p.Pay, p.PayLen}); };
  // Replacing the run does not bypass the scrubbing, which runHooksLocked does before it calls the
  // runner. Two recorders show that the first hook already gets the scrubbed summary and the
  // second gets the same one.
  ScopedHooks scoped({{"first", record}, {"second", record}});
  struct Row {
    const char* name;
    bool encrypted;
    bool boosted;
    bool logPrivate;
    bool keeps;
  };
  // Bytes are dropped only when the call is encrypted, not privacy-boosted, and private logging is
  // off. Each of the other rows changes one of these conditions and keeps the bytes.
  const Row kRows[] = {
      {"clear call", false, false, false, true},
      {"encrypted call", true, false, false, false},
      {"privacy-boosted call", true, true, false, true},
      {"private payloads logged", true, false, true, true},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Call call = Call::ForClient(kTestChannel, core::Context::Background());
    call.encrypted = row.encrypted;
    call.privacyBoosted = row.boosted;
    LogPrivatePayloads() = row.logPrivate;
    rpctrace::Payload pay{.Pay = "secret", .PayLen = 6, .WirePayLen = 8, .WireLen = 30, .PureControlMessage = false};
    seen.clear();
    call.runHooks(hookClientRequestPayload, &pay);
    // Switched back before the assertions, because a failing ASSERT returns from the test and
    // would leave private logging on for later tests.
    LogPrivatePayloads() = false;
    ASSERT_EQ(seen.size(), 2u);
    for (const Seen& s : seen) {
      EXPECT_EQ(s.pay.has_value(), row.keeps);
      EXPECT_EQ(s.len, 6);
    }
    // The scrub works on the caller's own payload, not on a copy, so the bytes are gone for the
    // caller as well once runHooks returns. The lengths stay: 6 for the payload and 30 on the
    // wire.
    EXPECT_EQ(pay.Pay.has_value(), row.keeps);
    EXPECT_EQ(pay.WireLen, 30);
  }
  Call call = Call::ForClient(kTestChannel, core::Context::Background());
  seen.clear();
  // With no payload the runner passes a local copy of the empty summary, so both hooks still run
  // and see length 0.
  call.runHooks(hookClientFinished, nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].pay.has_value());
  EXPECT_EQ(seen[0].len, 0);
}

TEST_F(CallHooksTest, MonitorsSeeTheirEvents) {
  // The monitors below hold references to this vector, so they must be cleared before hooks run in
  // another test; TearDown does that.
  std::vector<std::string> calls;
  AddClientRequestStartMonitor([&](const ClientMonitorInfo& info) {
    calls.push_back("start " + info.Service + " " + info.Method + " " + std::to_string(info.CallInfo.RequestID) +
                    " " + std::to_string(info.Status->code()) + " " + info.RPCType);
  });
  AddClientRequestPayloadMonitor([&](const ClientMonitorInfo& info) {
    calls.push_back(std::string("payload ") + (info.PrivacyContextSent != nullptr ? "data" : "none"));
  });
  AddClientResponseMonitor([&](const ClientResponseMonitorInfo& info) {
    calls.push_back(std::string("response ") + (info.PrivacyContextReceived != nullptr ? "data" : "none"));
  });
  AddClientMonitor([&](const ClientMonitorInfo& info) {
    calls.push_back("finished " + info.Service + " " + std::to_string(info.ReqCompFmt) + " " +
                    std::to_string(info.RespCompFmt) + " " + info.RPCType + " " +
                    std::to_string(info.ReqMessageCounts) + " " + std::to_string(info.RespMessageCounts));
  });
  auto server = [&](const char* what) {
    // `what` is copied because the parameter ends when the outer lambda returns, while the monitor
    // is called much later.
    return [&, what](const core::Context& ctx, const ServerMonitorInfo& info) {
      calls.push_back(std::string(what) + " " + info.Service + " " +
                      (Inbound(ctx).second ? "own context" : "no view") + " " + info.RPCType);
    };
  };
  AddServerRequestMonitor(server("request"));
  AddServerMonitor(server("response"));
  int others = 0;
  // Only these two hooks run while `scoped` lives. The counter tells events that reached the
  // runner apart from events a monitor reported.
  ScopedHooks scoped({{"monitorsHook", monitorsHook}, {"other", [&](hookEvent, Call&, rpctrace::Payload&) {
                                                         ++others;
                                                       }}});

  Call client = Call::ForClient(kTestChannel, core::Context::Background());
  // Monitors report this name in place of the service name: the client lines say "mon_S", not "S".
  // The server call below sets none and is reported as "T".
  client.monitoringName = "mon_S";
  client.service = "S";
  client.methodName = "M";
  client.id = 5;
  // The start line reads "5 5": the call's ID, then this status code. The space that ends it comes
  // from an RPC type that is still empty at the start event.
  client.setStatus(rpcstatus::Unreachable, "gone");
  client.req = std::make_unique<RPC_Request>();
  client.req->set_payload_format(4);
  client.resp->set_payload_format(3);
  client.numMessageSend = 1;
  client.numMessageRecv = 2;
  // Five events give four lines, since the stream reply and the final response together produce a
  // single "response" line. The null payload does not matter to the monitors, which still see
  // privacy contexts.
  for (hookEvent e : {hookClientRequestStart, hookClientRequestPayload, hookClientStreamReply,
                      hookClientResponse, hookClientFinished}) {
    client.runHooks(e, nullptr);
  }
  Call received = Call::ForServer(core::Context::Background());
  received.service = "T";
  // Three events give two lines, and only the response line carries an RPC type.
  for (hookEvent e : {hookServerRequest, hookServerStreamReply, hookServerResponse}) received.runHooks(e, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "start mon_S M 5 5 ",
                       "payload data",
                       "response data",
                       "finished mon_S 4 3 unary 1 2",
                       "request T own context ",
                       "response T own context unary",
                   }));
  // Five client events and three server events, including those no monitor reported.
  EXPECT_EQ(others, 8);

  calls.clear();
  // The runner does not look at this switch; each instrumentation hook has to. So the monitors
  // fall silent while the counter still goes from 8 to 10.
  EnableInstrumentation = false;
  client.runHooks(hookClientFinished, nullptr);
  received.runHooks(hookServerResponse, nullptr);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(others, 10);
}

TEST_F(CallHooksTest, RPCTypeWithoutStreamObject) {
  MethodDesc legacy;
  legacy.OptionalFields = MDStreamType;
  MethodDesc plain;
  Call call = Call::ForClient(kTestChannel, core::Context::Background());
  // A call with no method descriptor counts as unary, as does one whose descriptor lacks the
  // stream flag. Only MDStreamType in OptionalFields makes it "legacy".
  EXPECT_EQ(RPCType(call), "unary");
  call.md = &plain;
  EXPECT_EQ(RPCType(call), "unary");
  call.md = &legacy;
  EXPECT_EQ(RPCType(call), "legacy");
}

TEST_F(CallHooksTest, ConnectionMonitors) {
  std::vector<std::string> seen;
  AddConnectErrorMonitor([&](const netaddr::Addr& addr) { seen.push_back("connect " + addr.String()); });
  AddClientConnectionFailureStatusMonitor([&] { seen.push_back("failure status"); });
  // These monitors are run without a call, so they do not pass through the hook runner. A default
  // address prints as "<nil>".
  runConnectErrorHook(netaddr::Addr());
  runClientConnectionFailureStatusHook();
  EXPECT_EQ(seen, (std::vector<std::string>{"connect <nil>", "failure status"}));
}

TEST_F(CallHooksTest, StatisticsOfFinishedCalls) {
  rpcstats::Manager manager;
  // The hook reaches its manager through this pointer, so the test can count in an empty one of
  // its own. The old pointer must be back before `manager` goes out of scope.
  rpcstats::Manager* const saved = std::exchange(statsMgr(), &manager);
  const bool trackPeer = rpcstats::TrackPeer.exchange(true);
  struct Row {
    const char* name;
    bool client;
    hookEvent event;
    const char* service;
    bool header;
    bool address;
    std::vector<std::string> want;
  };
  // A finished client call is recorded as "S" and an answered server call as "R". Other events
  // record nothing, nor does a call with an empty service name or no request header. The last row
  // is still recorded, under the peer's host name because it has no address.
  const Row kRows[] = {
      {"sent", true, hookClientFinished, "S", true, true, {"S"}},
      {"received", false, hookServerResponse, "S", true, true, {"R"}},
      {"stream reply", true, hookClientStreamReply, "S", true, true, {}},
      {"response", true, hookClientResponse, "S", true, true, {}},
      {"no service", true, hookClientFinished, "", true, true, {}},
      {"no request header", true, hookClientFinished, "S", false, true, {}},
      {"peer's host", true, hookClientFinished, "S", true, false, {"S"}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Without this, keys from earlier rows would be counted again.
    manager.Reset();
    Call call = row.client ? Call::ForClient(kTestChannel, core::Context::Background())
                           : Call::ForServer(core::Context::Background());
    call.service = row.service;
    call.methodName = "M";
    if (row.header) call.req = std::make_unique<RPC_Request>();
    if (row.address) call.remoteAddr = netaddr::Addr::Unix("unix", "/tmp/peer");
    call.remotePeer->UnauthenticatedHost = "peerhost";
    call.elapsed = std::chrono::milliseconds(3);
    call.RequestLen = 10;
    call.RespLen = 20;
    call.setStatus(rpcstatus::Unreachable, "gone");
    // Called directly, without the runner or the call's lock. The cast exposes the shared empty
    // payload to writing, so this relies on the hook leaving it unchanged.
    rpczHook(row.event, call, const_cast<rpctrace::Payload&>(emptyPayload()));
    std::vector<std::string> types;
    for (const rpcstats::Key& k : manager.Keys()) {
      // The record's own key, not the totals over services, peers or methods.
      if (k.ServiceName == "*" || k.PeerAddress == "*" || k.Command == "*") continue;
      types.push_back(k.StatType);
      EXPECT_EQ(k.ServiceName, "S");
      EXPECT_EQ(k.Command, "M");
      EXPECT_EQ(k.PeerAddress, row.address ? call.remoteAddr.String() : "peerhost");
      const rpcstats::rpcStatsSnapshot snap = manager.snapshot(k);
      EXPECT_EQ(snap.total.Elapsed, core::Duration(std::chrono::milliseconds(3)));
      EXPECT_EQ(snap.total.RequestBytes, 10);
      EXPECT_EQ(snap.total.ResponseBytes, 20);
    }
    // Also catches a missing record, for which the checks inside the loop would never run.
    EXPECT_EQ(types, row.want);
  }
  EnableInstrumentation = false;
  Call call = Call::ForClient(kTestChannel, core::Context::Background());
  call.service = "S";
  call.req = std::make_unique<RPC_Request>();
  manager.Reset();
  rpczHook(hookClientFinished, call, const_cast<rpctrace::Payload&>(emptyPayload()));
  // Here the totals must be absent too, so the keys are not filtered as above.
  EXPECT_TRUE(manager.Keys().empty());
  // The test uses no ASSERT before this point, because an early return would leave the global
  // pointer aimed at a destroyed manager.
  statsMgr() = saved;
  rpcstats::TrackPeer = trackPeer;
}

TEST_F(CallHooksTest, ServicePagesBySide) {
  const struct {
    const char* path;
    // The side is the last path element with trailing slashes ignored, so "/rpcz/server/" gives
    // "server". An empty path gives "." and one of slashes alone gives "/".
    const char* side;
  } kPaths[] = {{"/rpcz/server", "server"}, {"/rpcz/server/", "server"}, {"/rpcz/client", "client"},
                {"", "."},           {"///", "/"},           {"server", "server"}};
  for (const auto& p : kPaths) EXPECT_EQ(pathSide(p.path), p.side) << p.path;
  auto render = [](const char* path) {
    help::Response response;
    help::Request request;
    request.url = path;
    ServeServices(response, request);
    return response.body;
  };
  // Comparing two separate renders works only while the page text does not change from one to the
  // next.
  EXPECT_EQ(render("/rpcz/server/"), render("/rpcz/server"));
  EXPECT_NE(render("/rpcz/server"), render("/rpcz/client"));
  EXPECT_FALSE(render("/rpcz/client").empty());
}

}  // namespace
}  // namespace rpc
