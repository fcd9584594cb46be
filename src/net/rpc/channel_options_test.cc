// The channel options exchange: the client's options frame as the fake
// server reads it, what the client makes of each answer while it awaits the
// server's options, how every server options message changes the wire and
// backend connections (sequence numbers, payload format ceiling, lame duck,
// labels, flow control), the filtered log texts and the usage report.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log/captured_messages.h"
#include "base/log/log.h"
#include "net/base/netmon/netmon.h"
#include "net/rpc/channel_options.h"
#include "net/rpc/conn.h"
#include "net/rpc/dial_test_support.h"
#include "net/rpc/frame_test_support.h"
#include "net/rpc/goaway.pb.h"
#include "net/rpc/live_objects.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/payload_compression.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstats/connstatus.h"
#include "net/rpc/rpcstats/rpcstats.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/security_registry.h"
#include "production/dependency/rpc/outboundacl/proto/protocols.pb.h"
#include "security/rpc_restrictions/reportingreg/reportingreg.h"
#include "security/rpc_restrictions/restriction_usage_reporting.pb.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/fake_server.h"
#include "testing/rillet/test_security.h"

namespace rpc::optionstest {

using namespace std::chrono_literals;
using rillet::fakeServer;
using rillet::fakeSession;

// The static reference starts the capture on the first call and hands out the same record list
// afterwards. Take() empties that list.
logging::CapturedMessages& optionInfos() {
  static logging::CapturedMessages& records = logging::CaptureRecordsOf(logging::Severity::kInfo);
  return records;
}
logging::CapturedMessages& optionWarnings() {
  static logging::CapturedMessages& records = logging::CaptureRecordsOf(logging::Severity::kWarning);
  return records;
}

// Adds a stub target and tries to choose the sequence number.
class settingBalancer final : public rillet::recordingBalancer, public ClientChannelOptionSetter {
 public:
  // The 7 must not reach the wire: sendClientOptions puts the connection's own number in after
  // this call. The stub target must, which shows that the balancer's other fields survive.
  void SetClientChannelOptions(RPC_ClientChannelOptions& opts) override {
    opts.set_sequence_number(7);
    opts.mutable_stub_info()->set_target("from the balancer");
  }
};

// Keeps the tests apart: the security registries and captured logs are shared by the whole
// process, and several tests below count records or look at the last one.
class ChannelOptionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitRpc();
    // Called here only for the side effect, so that capturing is on before the first test logs
    // anything.
    optionInfos();
    optionWarnings();
  }
  void SetUp() override { internal::resetSecurityRegistriesForTest(); }
  void TearDown() override {
    internal::resetSecurityRegistriesForTest();
    ASSERT_TRUE(logging::SetVerbosity("0").ok());
    // Drained so that a later test which expects exactly one warning or one error does not count
    // leftovers.
    optionInfos().Take();
    optionWarnings().Take();
    frametest::capturedErrors().Take();
  }
};

// Each row dials a fake server, keeps the first frame the client sends after the upgrade, and
// compares its header and payload with what sendClientOptions should build.
TEST_F(ChannelOptionsTest, ClientOptionsFrame) {
  struct row {
    const char* name;
    bool setter;
    int version;  // 4: the client does not wait for the server's options
  };
  for (const row& r : {row{"plain", false, 9}, row{"balancer sets fields", true, 9}, row{"version 4", false, 4}}) {
    SCOPED_TRACE(r.name);
    auto server = fakeServer::tcp();
    // Starts out as an error, so a server that never gets as far as reading the frame fails the
    // check below instead of passing unnoticed.
    core::Result<rillet::decodedFrame> frame = core::New("not read");
    server->serve([&](fakeSession& s) {
      if (!s.readRequest().ok() || s.sendUpgradeOK(r.version)) return;
      frame = s.readFrame(RPC_Request());
      // From version 5 on the client waits for an answer, and the dial would not finish without
      // one. In the version 4 row nothing is sent, and the dial must succeed all the same.
      if (r.version >= 5) {
        RPC_ServerChannelOptions o;
        o.mutable_netmon_remote_label()->set_label("server-label");
        (void)s.sendServerOptions(o.SerializeAsString());
      }
      s.awaitClose();
    });
    dialtest::dialer d(*server, "", r.setter ? std::make_shared<settingBalancer>() : nullptr);
    ASSERT_FALSE(d.dial());
    // Closing the client lets the server's awaitClose end, and join then makes sure that the
    // callback has finished writing `frame` before it is read here.
    d.c->close();
    server->join();
    ASSERT_TRUE(frame.ok()) << frame.error().Message();
    RPC_Request hdr;
    ASSERT_TRUE(hdr.ParseFromString(frame->header));
    EXPECT_EQ(hdr.type(), RPC_Request::CHANNEL_OPTIONS);
    // The id is 0, which is also the default value, so presence is checked separately: the field
    // has to be set explicitly.
    EXPECT_TRUE(hdr.has_id());
    EXPECT_EQ(hdr.id(), 0u);
    EXPECT_EQ(hdr.protocol_version(), 3);
    RPC_ClientChannelOptions got;
    ASSERT_TRUE(got.ParseFromString(frame->payload));
    RPC_ClientChannelOptions want;
    // The delay as a double: 2 whole seconds plus 500000000 ns.
    want.mutable_failure_detection_delay()->set_fdd(2.5);
    want.mutable_failure_detection_delay()->set_health_check_version(4);
    want.mutable_netmon_remote_label()->set_label(netmon::LocalLabel());
    want.mutable_max_payload_format()->set_max_format(highestPayloadFormat());
    want.mutable_client_streaming_option()->set_send_response_extensions_on_abort(true);
    // The first number a new connection hands out. In the balancer row it also proves that the 7
    // was replaced.
    want.set_sequence_number(0);
    if (r.setter) want.mutable_stub_info()->set_target("from the balancer");
    // Comparing the whole text also catches fields that should not have been sent.
    EXPECT_EQ(got.ShortDebugString(), want.ShortDebugString());
    // The server's label went to the connection's monitor entry.
    EXPECT_EQ(netmon::RemoteLabel(d.c->netmonEntry), r.version >= 5 ? "server-label" : "");
  }
}

// Each row gives one bad answer in place of proper server options. The dial must fail with the
// row's code and exact message, and nothing from the answer may stick to the backend connection.
TEST_F(ChannelOptionsTest, AwaitingServerOptions) {
  ConnectionFailureStatus cfs;
  cfs.set_type(ConnectionFailureStatus::FLOW_CONTROL);
  RPC_ServerChannelOptions sensitive;
  sensitive.add_sensitive_options(9);
  // Makes an application of the refused options visible: had they been used, the backend
  // connection would have turned lame duck.
  sensitive.mutable_lameduck_mode()->set_in_lameduck(true);
  struct row {
    const char* name;
    std::string security;  // registered as a test layer when not empty
    std::function<void(fakeSession&)> answer;
    rpcstatus::Code code;
    std::string want;  // with %s for the server's address
  };
  // In the two "narv" rows the last argument of sendServerOptions is the protection level: 0 is
  // neither signed nor encrypted, 1 is signed only. Level 0 is stopped in awaitServerOptions.
  // Level 1 gets past that and is stopped in handleServerOptions, because the message lists a
  // sensitive field.
  const row rows[] = {
      {"connection failure status", "",
       [&](fakeSession& s) {
         RPC_Response hdr;
         hdr.set_type(RPC_Request::CONNECTION_FAILURE_STATUS);
         (void)s.send(rillet::encodeFrame(0, hdr, cfs.SerializeAsString(), "", s.security()));
       },
       rpcstatus::ServerError, "received CONNECTION_FAILURE_STATUS while awaiting server options"},
      {"health check", "",
       [](fakeSession& s) {
         RPC_Response hdr;
         hdr.set_type(RPC_Request::HEALTH_CHECK);
         (void)s.send(rillet::encodeFrame(0, hdr, "", "", s.security()));
       },
       rpcstatus::ServerError, "received HEALTH_CHECK while awaiting server options"},
      {"server closes", "", [](fakeSession& s) { s.close(); }, rpcstatus::Unreachable,
       "reading channel options from server %s: EOF"},
      {"unsigned on a secured connection", "narv",
       [](fakeSession& s) { (void)s.sendServerOptions(RPC_ServerChannelOptions().SerializeAsString(), 0); },
       rpcstatus::ServerError, "server %s: secure channel options unprotected"},
      {"sensitive options only signed", "narv",
       [&](fakeSession& s) { (void)s.sendServerOptions(sensitive.SerializeAsString(), 1); }, rpcstatus::ServerError,
       "sensitive options from server %s unencrypted"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Rows differ in their security layer, so the layer of the row before must be gone before this
    // row registers its own.
    internal::resetSecurityRegistriesForTest();
    if (!r.security.empty()) rillet::RegisterTestSecurity(r.security, {2});
    // Leaves only this row's lines, so that infos.back() further down cannot be a line from an
    // earlier row.
    optionInfos().Take();
    auto server = fakeServer::tcp();
    server->serve([&](fakeSession& s) {
      if (!s.readRequest().ok() || s.sendUpgradeOK(9)) return;
      if (!r.security.empty() && s.serverHandshake(r.security)) return;
      // The client sends its options before it waits for the server's, so they are read off the
      // connection before the answer goes out.
      if (!s.readFrame(RPC_Request()).ok()) return;
      r.answer(s);
      s.awaitClose();
    });
    dialtest::dialer d(*server, r.security);
    const core::Error err = d.dial();
    EXPECT_EQ(d.c, nullptr);
    EXPECT_TRUE(rpcstatus::IsCode(err, r.code)) << err.Message();
    // The server's address is only known at run time, so it is filled in here; texts without %s
    // are used as they stand.
    const std::string want = r.want.find("%s") != std::string::npos ? core::Sprintf(r.want, server->address()) : r.want;
    // The expected text goes through rpcstatus::New as well, so the test does not depend on how a
    // status formats its message.
    EXPECT_EQ(err.Message(), rpcstatus::New(r.code, want).Err().Message());
    // Nothing of the refused options was applied.
    EXPECT_FALSE(d.nc->lameduck);
    std::shared_ptr<netAddrInfo> info = rillet::infoOf(*d.cc, server->address());
    ASSERT_NE(info, nullptr);
    // Only the first row sends a ConnectionFailureStatus. It must be stored for the address with
    // its type intact, and the other failures must not leave one behind.
    if (cfs.type() == ConnectionFailureStatus::FLOW_CONTROL && std::string(r.name) == "connection failure status") {
      ASSERT_NE(info->connectionFailureStatus, nullptr);
      EXPECT_EQ(info->connectionFailureStatus->type(), ConnectionFailureStatus::FLOW_CONTROL);
    } else {
      EXPECT_EQ(info->connectionFailureStatus, nullptr);
    }
    if (std::string(r.name) == "server closes") {
      const std::vector<std::string> infos = optionInfos().Take();
      ASSERT_FALSE(infos.empty());
      // The port changes from run to run, so only the start of the connection's name is compared.
      EXPECT_TRUE(infos.back().starts_with("rpc.netAddrConn(127.0.0.1:")) << infos.back();
      EXPECT_NE(infos.back().find(": readRPC failed for ServerOptions: "), std::string::npos) << infos.back();
    }
    server->join();
  }
}

// Checks the two protection flags that sendClientOptions sets: "narv" must give level 2, signed
// and encrypted, and "local_cookie_auth" level 1, signed only.
TEST_F(ChannelOptionsTest, ProtectionOfTheClientsOptions) {
  struct row {
    const char* protocol;
    int wantLevel;
  };
  for (const row& r : {row{"narv", 2}, row{"local_cookie_auth", 1}}) {
    SCOPED_TRACE(r.protocol);
    internal::resetSecurityRegistriesForTest();
    rillet::RegisterTestSecurity(r.protocol, {2});
    auto server = fakeServer::tcp();
    // No real level is -1, so a frame that was never read cannot match the expected value.
    int level = -1;
    server->serve([&](fakeSession& s) {
      if (!s.readRequest().ok() || s.sendUpgradeOK(9) || s.serverHandshake(r.protocol)) return;
      core::Result<rillet::decodedFrame> frame = s.readFrame(RPC_Request());
      if (frame.ok()) level = frame->level;
      (void)s.sendServerOptions(RPC_ServerChannelOptions().SerializeAsString(), 2);
      s.awaitClose();
    });
    dialtest::dialer d(*server, r.protocol);
    EXPECT_FALSE(d.dial());
    if (d.c != nullptr) d.c->close();
    server->join();
    EXPECT_EQ(level, r.wantLevel);
  }
}

// Server options handed to a backend connection over a socket pair (no
// monitor entry), one message after another, with the state after each.
TEST_F(ChannelOptionsTest, ServerOptionsChangeTheConnection) {
  // What must hold after a step. The values build up over the steps, since all messages go to the
  // same connection.
  struct state {
    int64_t recvSeq;
    int32_t format;
    bool lame;
    bool allowFlowControl;
    double dependencyLayer;
  };
  struct step {
    const char* name;
    std::function<void(RPC_ServerChannelOptions&)> fill;
    state want;
  };
  // Builds a step that sets nothing but the sequence number. Such a message has no payload format,
  // so it also sets the ceiling to 1.
  auto numbered = [](int64_t n) { return [n](RPC_ServerChannelOptions& o) { o.set_sequence_number(n); }; };
  // The order of the steps is part of the test: each expected state rests on the ones before. The
  // dependency layer, for example, is 1.5 after the first step and 0 from the second on, because a
  // message without that option resets it.
  const step steps[] = {
      {"first, number 0, format 2, lame, label",
       [](RPC_ServerChannelOptions& o) {
         // Number 0 must count as new on a fresh connection, so recvSeq has to start below 0.
         o.set_sequence_number(0);
         o.mutable_max_payload_format()->set_max_format(2);
         o.mutable_lameduck_mode()->set_in_lameduck(true);
         o.mutable_netmon_remote_label()->set_label("label-1");
         o.mutable_dependency_layer_option()->set_dependency_layer(1.5);
         o.mutable_streaming_option()->set_server_streaming_supported(false);
       },
       {0, 2, true, false, 1.5}},
      {"format 4 leaves 2", [](RPC_ServerChannelOptions& o) { o.mutable_max_payload_format()->set_max_format(4); },
       {0, 2, true, false, 0}},
      {"stale: lame duck off and a label ignored, format still applies",
       [](RPC_ServerChannelOptions& o) {
         // Equal to recvSeq, so the message is stale: the mode and the label stay. The format is
         // handled outside the sequence check, and 1 is below 2, so the ceiling drops to 1.
         o.set_sequence_number(0);
         o.mutable_lameduck_mode()->set_in_lameduck(false);
         o.mutable_netmon_remote_label()->set_label("label-stale");
         o.mutable_max_payload_format()->set_max_format(1);
       },
       {0, 1, true, false, 0}},
      {"lame duck again: no second change", numbered(5),
       {5, 1, true, false, 0}},
      {"empty streaming option allows flow control",
       [](RPC_ServerChannelOptions& o) {
         // The option is present but its field is not set, so the field's default applies and
         // turns flow control back on after the first step had turned it off.
         o.mutable_streaming_option();
         o.mutable_lameduck_mode()->set_in_lameduck(true);
         // An empty format option counts as present with the value 0, which is below 1, so the
         // ceiling becomes 0. The next step has number 3, stale against 5, and still lifts it to 1
         // because it carries no format.
         o.mutable_max_payload_format();
       },
       {5, 0, true, true, 0}},
      {"stale without format sets 1", numbered(3), {5, 1, true, true, 0}},
      {"unnumbered is applied", [](RPC_ServerChannelOptions& o) { o.mutable_lameduck_mode()->set_in_lameduck(false); },
       {5, 1, false, true, 0}},
  };
  auto balancer = std::make_shared<rillet::recordingLameduckBalancer>();
  auto cc = rillet::newTestChannel({.target = "backend.test:80", .balancer = balancer});
  frametest::wire w = frametest::wirePair();
  // Starts with flow control on and the ceiling at 4, so that the first step visibly changes both.
  w.c->allowFlowControl = true;
  w.c->maxSupportedCompressionFormat.store(4);
  std::shared_ptr<conn> wire(std::move(w.c));
  auto nc = rillet::attachBackend(*cc, "a", wire);
  // The label is passed on to connStatus only when there is one, so the check of the label further
  // down needs it.
  nc->connStatus = rpcstats::defaultManager().NewClientConnStatus("a");
  cc->up(nc.get());
  // Throws away what the balancer recorded while the connection came up; only lame duck changes
  // should be left at the end.
  balancer->take();
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    RPC_ServerChannelOptions o;
    s.fill(o);
    EXPECT_FALSE(nc->handleServerOptions(*wire, o.SerializeAsString(), true));
    // Taken only after handleServerOptions has returned, since that call locks the same mutex. It
    // guards the fields read below and is released before the next step.
    std::lock_guard held(wire->mu);
    EXPECT_EQ(wire->recvSeq, s.want.recvSeq);
    EXPECT_EQ(wire->maxSupportedCompressionFormat.load(), s.want.format);
    EXPECT_EQ(wire->serverLameduck.mode, s.want.lame);
    // The backend connection keeps a lame duck flag of its own, which must follow the mode of the
    // wire connection.
    EXPECT_EQ(nc->lameduck, s.want.lame);
    EXPECT_EQ(wire->allowFlowControl, s.want.allowFlowControl);
    EXPECT_EQ(wire->serverDependencyLayer, s.want.dependencyLayer);
  }
  // The channel heard of each change once.
  EXPECT_EQ(balancer->take(), (std::vector<std::string>{"EnterLameduck a", "ExitLameduck a"}));
  // Without a monitor entry the label is kept by the connection's status.
  std::string wexnet;
  // Finds this connection by its ID, because the manager is shared and may hold others. The later
  // "label-stale" came with a stale message, so the first label must still be there.
  for (const auto& snap : rpcstats::defaultManager().snapshotClientConnStatuses().Snaps) {
    if (snap.ID == nc->connStatus->ID()) wexnet = snap.WEXNET;
  }
  EXPECT_EQ(wexnet, "label-1");
  EXPECT_EQ(wire->netmonEntry, nullptr);

  // Options that do not parse are dropped; the connection carries on.
  frametest::capturedErrors().Take();
  EXPECT_FALSE(nc->handleServerOptions(*wire, "\xff\xff\xff", true));
  EXPECT_EQ(frametest::capturedErrors().Take().size(), 1u);
  RPC_ServerChannelOptions after;
  // One above the 5 that the steps reached, so it is accepted if the connection still works after
  // the bad bytes.
  after.set_sequence_number(6);
  EXPECT_FALSE(nc->handleServerOptions(*wire, after.SerializeAsString(), true));
  EXPECT_EQ(wire->recvSeq, 6);

  // The status manager and the two profiles outlive the test, so its entries are taken out by
  // hand.
  rpcstats::defaultManager().RemoveClientConnStatus(nc->connStatus);
  wire->close();
  netAddrConnProfile().Remove(nc.get());
  clientConnProfile().Remove(cc.get());
}

// Covers three ways through the filter: listed fields, field 21 without a list, and nothing to
// hide.
TEST_F(ChannelOptionsTest, FilteredTexts) {
  RPC_ClientChannelOptions client;
  client.mutable_role()->set_role("secret-role");
  client.set_sequence_number(4);
  // Field 9 of the client options is the role, so its text must disappear while the sequence
  // number stays.
  client.add_sensitive_options(9);
  client.add_sensitive_options(999);  // names no field: skipped
  const std::string clientText = filterClientSensitiveOptionsStr(client);
  EXPECT_EQ(clientText.find("secret-role"), std::string::npos) << clientText;
  EXPECT_NE(clientText.find("sequence_number: 4"), std::string::npos) << clientText;
  // The filter works on a copy, so the message that is to be sent keeps its fields.
  EXPECT_TRUE(client.has_role());

  RPC_ServerChannelOptions server;
  // Calling the mutable accessor is enough to mark the key as present. Nothing is listed as
  // sensitive, so only the rule for field 21 can remove it.
  server.mutable_psp_peer_tx_key();
  server.set_sequence_number(2);
  const std::string serverText = filterServerSensitiveOptionsStr(server);
  EXPECT_EQ(serverText.find("psp_peer_tx_key"), std::string::npos) << serverText;
  EXPECT_NE(serverText.find("sequence_number: 2"), std::string::npos) << serverText;
  EXPECT_TRUE(server.has_psp_peer_tx_key());

  RPC_ServerChannelOptions plain;
  plain.set_sequence_number(3);
  // The direct path without a copy prints the normal multi-line text format, with a line break
  // after each field.
  EXPECT_EQ(filterServerSensitiveOptionsStr(plain), "sequence_number: 3\n");
}

// Stores what it is given as plain values, so the checks do not depend on how long the report and
// peer live. It has no lock: the test runs the captured task on its own thread.
class recordingReporter final : public reportingreg::UsageReportingInterface {
 public:
  void ReportRestrictionUsage(const security_rpc_restrictions::PermissionUsageReport* report,
                              production::dependency::rpc::outboundacl::Protocol protocol,
                              std::shared_ptr<const rpctypes::Peer> peer, std::source_location) override {
    reports.push_back(report != nullptr ? report->ShortDebugString() : "<nil>");
    protocols.push_back(protocol);
    peers.push_back(peer != nullptr ? peer->User : "<nil>");
  }
  std::vector<std::string> reports;
  std::vector<int> protocols;
  std::vector<std::string> peers;
};

TEST_F(ChannelOptionsTest, UsageReport) {
  recordingReporter reporter;
  // The reporter is global to the process. The old one is kept and put back at the end, before
  // this local reporter goes away.
  reportingreg::UsageReportingInterface* old = reportingreg::UsageReporter().exchange(&reporter);
  std::vector<std::function<void()>> tasks;
  // Collects tasks instead of running them, so the test can look at the state before and after the
  // report goes out.
  auto captured = startTask().ScopedReplace([&](std::function<void()> fn) { tasks.push_back(std::move(fn)); });
  auto cc = rillet::newTestChannel({.target = "backend.test:80"});
  frametest::wire w = frametest::wirePair();
  std::shared_ptr<conn> wire(std::move(w.c));
  auto nc = rillet::attachBackend(*cc, "a", wire);
  // The counter is shared by the whole process, so the test compares against its value before the
  // message.
  const int64_t before = rpcstats::GlobalValue(rpcstats::Global::ClientPermissionUsageReports);

  RPC_ServerChannelOptions o;
  security_rpc_restrictions::PermissionUsageReport* r = o.mutable_permission_usage_report();
  r->set_service("Svc");
  r->set_method("Do");
  r->set_context_url("https://example.test/ctx");
  // Sets the new permission without any content. The warning therefore ends in an empty text after
  // "Matched permission: " and not in "<nil>".
  r->mutable_matched_permission_new();
  EXPECT_FALSE(nc->handleServerOptions(*wire, o.SerializeAsString(), true));

  EXPECT_EQ(rpcstats::GlobalValue(rpcstats::Global::ClientPermissionUsageReports), before + 1);
  const std::vector<std::string> warnings = optionWarnings().Take();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "RPC /Svc.Do would have been rejected by RPC restrictions, but report_usage was enabled. More information: "
            "https://example.test/ctx Matched permission: ");
  // The report goes out from a task of its own.
  EXPECT_TRUE(reporter.reports.empty());
  ASSERT_EQ(tasks.size(), 1u);
  // Runs after handleServerOptions has returned and its parsed message is gone, so the report must
  // come from the copy that the task holds.
  tasks[0]();
  ASSERT_EQ(reporter.reports.size(), 1u);
  EXPECT_EQ(reporter.reports[0], r->ShortDebugString());
  EXPECT_EQ(reporter.protocols[0], production::dependency::rpc::outboundacl::PROTOCOL_RILLET);
  // The peer comes from the connection's AuthInfo and not from the server's message.
  EXPECT_EQ(reporter.peers[0], rillet::testSecurity::FixedPeer().User);

  reportingreg::UsageReporter().store(old);
  wire->close();
  netAddrConnProfile().Remove(nc.get());
  clientConnProfile().Remove(cc.get());
}

}  // namespace rpc::optionstest
