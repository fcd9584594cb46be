// Starting client calls and sending their requests on a backend connection
// whose wire connection is one end of a socket pair with the test security
// layer: the frames are read at the other end with the test codec.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/log_init.h"
#include "core/fake_clock.h"
#include "core/waiter_blocked.h"
#include "net/rpc/aclreg/outbound_acl.h"
#include "net/rpc/auth_info.h"
#include "net/rpc/call.h"
#include "net/rpc/call_hooks.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/conn.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/frame_test_support.h"
#include "net/rpc/frame_writer.h"
#include "net/rpc/holds.h"
#include "net/rpc/inbound_call.h"
#include "net/rpc/intercept/intercept.h"
#include "net/rpc/live_objects.h"
#include "net/rpc/netaddr_conn.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "net/rpc/test_scoped_hooks.h"
#include "net/rpc/wire_message.h"
#include "perftools/tracing/trace/trace.h"
#include "rillettest/echo.pb.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/frame_codec.h"
#include "testing/rillet/tasks.h"
#include "testing/rillet/test_security.h"

namespace rpc::sendtest {
namespace {

using std::chrono::seconds;

// Refuses every call and keeps what it was asked.
class refusingACL final : public aclreg::OutboundACLInterface {
 public:
  bool IsAllowed(const aclreg::OutboundInfo& info) override {
    asked.push_back(info);
    return false;
  }
  std::vector<aclreg::OutboundInfo> asked;
};

// Installs `acl` for one scope.
class scopedACL {
 public:
  explicit scopedACL(aclreg::OutboundACLInterface& acl) : saved_(aclreg::SetOutboundACL(acl)) {}
  ~scopedACL() { aclreg::SetOutboundACL(saved_); }

 private:
  aclreg::OutboundACLInterface& saved_;
};

struct hookRecord {
  hookEvent event;
  uint64_t id;
  rpctrace::Payload pay;
};

class CallSendTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    logging::InitLog();
    InitRpc();
  }
  void SetUp() override {
    cc = rillet::newTestChannel({});
    cc->security = "testsec";
    w = frametest::wirePair();
    c = std::shared_ptr<conn>(std::move(w.c));
    nc = rillet::attachBackend(*cc, "10.0.0.1:80", c);
    md.MethodName = "M";
    md.PackageName = "pkg";
  }
  void TearDown() override {
    if (c != nullptr) c->close();
    netAddrConnProfile().Remove(nc.get());
    clientConnProfile().Remove(cc.get());
  }

  // A prepared and started call of S.M with a request.
  std::unique_ptr<Call> startedCall(core::Context parent = core::Context::Background()) {
    auto call = std::unique_ptr<Call>(new Call(Call::ForClient(cc.get(), std::move(parent))));
    call->service = "S";
    call->methodName = "M";
    call->md = &md;
    auto [timeout, err] = call->startUsing(&request, nullptr, &reply, {});
    EXPECT_FALSE(err);
    EXPECT_FALSE(call->initReq(timeout));
    cc->startRPC(call.get());
    return call;
  }
  core::Error send(Call& call) { return nc->sendRPC(&call, call.interceptParams()); }

  // The next frame at the peer end.
  RPC_Request readRequest(rillet::decodedFrame* frame = nullptr) {
    rillet::decodedFrame f = frametest::readRequestFrame(w);
    RPC_Request req;
    EXPECT_TRUE(req.ParseFromString(f.header));
    if (frame != nullptr) *frame = std::move(f);
    return req;
  }

  core::FakeClock clock;
  std::shared_ptr<ClientConn> cc;
  frametest::wire w;
  std::shared_ptr<conn> c;
  std::shared_ptr<netAddrConn> nc;
  MethodDesc md;
  rillettest::EchoRequest request;
  rillettest::EchoResponse reply;
};

TEST_F(CallSendTest, StartFixesTheIDAndTheHeadersTracingFacts) {
  ::trace::Span parent;
  ::trace::Start(parent, nullptr, ::trace::ClientType, "caller");
  for (const uint64_t hash : {uint64_t{0}, uint64_t{0x5eed}}) {
    SCOPED_TRACE(hash);
    auto call = std::unique_ptr<Call>(new Call(Call::ForClient(
        cc.get(), core::WithValue(core::Context::Background(), tracekey::Key(), &parent))));
    call->service = "S";
    call->methodName = "M";
    call->md = &md;
    call->schedulingHash = hash;
    auto [timeout, err] = call->startUsing(&request, nullptr, &reply, {});
    ASSERT_FALSE(err);
    ASSERT_FALSE(call->initReq(timeout));
    EXPECT_EQ(call->String(), "rpc.Call(not started, client)");
    cc->startRPC(call.get());

    EXPECT_EQ(call->atomicStarted.load(), 1u);
    EXPECT_TRUE(call->spanStarted);
    EXPECT_NE(call->id, 0u);
    EXPECT_EQ(call->id, call->span->ID);
    EXPECT_EQ(call->span->TraceID, parent.TraceID);
    EXPECT_EQ(call->span->ParentID, parent.ID);
    const RPC_Request& req = *call->req;
    EXPECT_EQ(req.id(), call->id);
    EXPECT_EQ(req.global_id(), parent.TraceID);
    EXPECT_TRUE(req.has_traced_info());
    EXPECT_EQ(req.traced_info().parent_span_id(), parent.ID);
    EXPECT_EQ(req.has_scheduling_hash(), hash != 0);
    EXPECT_EQ(req.scheduling_hash(), hash);
    EXPECT_EQ(call->String(), core::Sprintf("rpc.Call(/S.M, #%016x, client)", call->id));
  }
  EXPECT_EQ(parent.NumChildren.load(), 2);
}

// Event 0 when the call starts, event 1 with the frame's summary once per
// call, however many attempts it makes.
TEST_F(CallSendTest, HooksSeeTheStartAndTheFirstRequestFrame) {
  std::vector<hookRecord> seen;
  rpctest::ScopedHooks hooks({{"recording", [&](hookEvent e, Call& call, rpctrace::Payload& pay) {
                                 seen.push_back({e, call.id, pay});
                               }}});
  request.set_text("hello");
  std::unique_ptr<Call> call = startedCall();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].event, hookClientRequestStart);
  EXPECT_EQ(seen[0].id, call->id);
  EXPECT_EQ(seen[0].pay.WireLen, 0);

  ASSERT_FALSE(send(*call));
  rillet::decodedFrame frame;
  readRequest(&frame);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].event, hookClientRequestPayload);
  EXPECT_EQ(seen[1].pay.WireLen, static_cast<int64_t>(frame.frameLen));
  EXPECT_EQ(seen[1].pay.PayLen, static_cast<int64_t>(request.ByteSizeLong()));
  EXPECT_FALSE(seen[1].pay.PureControlMessage);
  EXPECT_EQ(call->RequestLen, static_cast<int64_t>(frame.frameLen));
  EXPECT_EQ(call->wireOutBytes, static_cast<int64_t>(frame.frameLen));
  EXPECT_EQ(call->args, &request) << "a call that is not fail-fast keeps its request for a resend";

  ASSERT_FALSE(send(*call));
  readRequest();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(call->wireOutBytes, 2 * static_cast<int64_t>(frame.frameLen));

  // A stream header marked as control only.
  std::unique_ptr<Call> control = startedCall();
  control->req->mutable_stream_header()->set_pure_control_message(true);
  ASSERT_FALSE(send(*control));
  readRequest();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[3].pay.PureControlMessage);
}

// Each attempt through the channel: the balancer's pick, the count of
// messages, the send on the picked connection; a failed pick is answered as
// the balancer gave it and sends nothing.
TEST_F(CallSendTest, ChannelPicksThenSends) {
  auto balancer = std::dynamic_pointer_cast<rillet::recordingBalancer>(cc->balancer);
  ASSERT_NE(balancer, nullptr);
  cc->up(nc.get());
  balancer->setPick("10.0.0.1:80");
  balancer->take();
  std::unique_ptr<Call> call = startedCall();
  ASSERT_FALSE(cc->sendRPC(call.get(), call->interceptParams()));
  EXPECT_EQ(call->nc, nc);
  EXPECT_EQ(call->numMessageSend, 1);
  EXPECT_EQ(readRequest().id(), call->id);
  EXPECT_EQ(nc->active.lookup(call->id), call->self);
  EXPECT_EQ(balancer->take(), std::vector<std::string>{"Get"});

  // A resend after the pick was given back.
  cc->stopRPC(call.get());
  ASSERT_FALSE(cc->sendRPC(call.get(), call->interceptParams()));
  EXPECT_EQ(call->numMessageSend, 2);
  EXPECT_EQ(readRequest().id(), call->id);
  cc->stopRPC(call.get());
  balancer->take();

  const core::Error refused = rpcstatus::New(rpcstatus::Unreachable, "no backend for you").Err();
  balancer->setPick("", refused);
  std::unique_ptr<Call> unpicked = startedCall();
  const core::Error err = cc->sendRPC(unpicked.get(), unpicked->interceptParams());
  EXPECT_EQ(err.Message(), refused.Message());
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::Unreachable));
  EXPECT_EQ(unpicked->numMessageSend, 0);
  EXPECT_EQ(unpicked->nc, nullptr);
  EXPECT_EQ(w.pending(), 0u);
}

TEST_F(CallSendTest, ProtocolVersionOnTheFirstRequestOfAWireConnection) {
  std::unique_ptr<Call> first = startedCall();
  std::unique_ptr<Call> second = startedCall();
  ASSERT_FALSE(send(*first));
  RPC_Request got = readRequest();
  EXPECT_EQ(got.id(), first->id);
  EXPECT_EQ(got.protocol_version(), RPC_ClientProtocolVersion::CLIENT_HANDLES_UNKNOWN_SERVER_OPTIONS);
  ASSERT_FALSE(send(*second));
  got = readRequest();
  EXPECT_EQ(got.id(), second->id);
  EXPECT_FALSE(got.has_protocol_version());
  // The header is shared by the attempts: a resend on a connection that has
  // sent its version still carries it.
  ASSERT_FALSE(send(*first));
  got = readRequest();
  EXPECT_EQ(got.id(), first->id);
  EXPECT_TRUE(got.has_protocol_version());
  EXPECT_EQ(nc->active.lookup(first->id), first->self);
  EXPECT_EQ(nc->active.lookup(second->id), second->self);
  EXPECT_EQ(w.pending(), 0u);
}

TEST_F(CallSendTest, OutboundAccessList) {
  refusingACL acl;
  scopedACL installed(acl);
  std::unique_ptr<Call> refused = startedCall();
  core::Error err = send(*refused);
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::DependencyBlockedClient));
  EXPECT_EQ(err.Message(), rpcstatus::New(rpcstatus::DependencyBlockedClient, "S.M: rpc denied by outboundacl")
                               .Err()
                               .Message());
  EXPECT_EQ(w.pending(), 0u);
  ASSERT_EQ(acl.asked.size(), 1u);
  const aclreg::OutboundInfo& info = acl.asked[0];
  const rpctypes::Peer peer = rillet::testSecurity::FixedPeer();
  EXPECT_EQ(info.Service, "S");
  EXPECT_EQ(info.Method, "M");
  EXPECT_EQ(info.Username, peer.User);
  EXPECT_EQ(info.PellarJobName, peer.Job);
  EXPECT_EQ(info.RemoteAddress, c->raddr.String());
  EXPECT_EQ(info.Protocol, production::dependency::rpc::outboundacl::PROTOCOL_RILLET);
  EXPECT_EQ(info.DialAddr, "backend.test:80");
  EXPECT_EQ(info.ProtoPackageName, "pkg");
  EXPECT_FALSE(info.IsExempt);
  EXPECT_FALSE(info.ServerScopes.has_value());

  // Over a Unix-domain backend the list is not asked. The refused request
  // never went out, so this first written one carries the version.
  nc->protocol = "unix";
  std::unique_ptr<Call> local = startedCall();
  ASSERT_FALSE(send(*local));
  const RPC_Request got = readRequest();
  EXPECT_EQ(got.id(), local->id);
  EXPECT_TRUE(got.has_protocol_version());
  EXPECT_EQ(acl.asked.size(), 1u);
}

TEST_F(CallSendTest, PrivacyBoost) {
  struct Row {
    const char* name;
    bool layerUpgrades, connBoosted, requestedLevelFlag;
    bool wantEncrypted;
    int wantFrameLevel;
    bool wantBoost;
  };
  const Row kRows[] = {
      {"no boost", false, false, false, false, 1, false},
      {"layer upgrades", true, false, false, true, 2, true},
      {"boosted connection", false, true, false, true, 2, true},
      {"requested level sent", true, false, true, false, 2, true},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    w.sec->upgrade = row.layerUpgrades;
    nc->privacyBoosted = row.connBoosted;
    ASSERT_FALSE(flag::Set("rpc_send_requested_security_level", row.requestedLevelFlag ? "true" : "false"));
    std::unique_ptr<Call> call = startedCall();
    ASSERT_FALSE(send(*call));
    rillet::decodedFrame frame;
    const RPC_Request got = readRequest(&frame);
    EXPECT_EQ(frame.level, row.wantFrameLevel);
    EXPECT_EQ(call->encrypted, row.wantEncrypted);
    EXPECT_EQ(call->privacyBoosted, row.wantBoost);
    EXPECT_EQ(call->wireSecurityLevel, row.wantBoost ? 2 : 1);
    EXPECT_EQ(got.payload_display_when_private(), row.wantBoost);
    EXPECT_EQ(got.sec_header().has_requested_protection_type(), row.requestedLevelFlag);
    if (row.requestedLevelFlag) {
      EXPECT_EQ(got.sec_header().requested_protection_type(), RPC_SecurityHeader::REQUESTED_INTEGRITY_ONLY);
    }
  }
  ASSERT_FALSE(flag::Set("rpc_send_requested_security_level", "false"));
  w.sec->upgrade = false;
}

TEST_F(CallSendTest, PackageNamesAndDelegation) {
  // Without the server's request, no package name.
  std::unique_ptr<Call> plain = startedCall();
  ASSERT_FALSE(send(*plain));
  EXPECT_FALSE(readRequest().has_package_name());

  c->serverRequiresPackageNames = true;
  std::unique_ptr<Call> named = startedCall();
  named->delegatedRole = "r";
  ASSERT_FALSE(send(*named));
  rillet::decodedFrame frame;
  EXPECT_EQ(readRequest(&frame).package_name(), "pkg");
  rpctypes::Peer role;
  role.User = "r";
  const core::Result<std::string> token = w.sec->DelegationToken(role);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(named->delegationToken, *token);
  EXPECT_EQ(frame.token, *token);
  EXPECT_EQ(named->remotePeer->User, rillet::testSecurity::FixedPeer().User);
  EXPECT_EQ(named->authInfo, c->AuthInfo);

  md.PackageName = "";
  std::unique_ptr<Call> unnamed = startedCall();
  ASSERT_FALSE(send(*unnamed));
  EXPECT_FALSE(readRequest().has_package_name());

  // A layer that cannot make the token.
  c->AuthInfo = std::make_unique<noAuth>(core::New("no tokens here"), "peer");
  std::unique_ptr<Call> refused = startedCall();
  refused->delegatedRole = "r";
  const core::Error err = send(*refused);
  EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::ClientError));
  EXPECT_EQ(err.Message(), "RPC::CLIENT_ERROR: cannot delegate role \"r\": no tokens here");
  EXPECT_EQ(w.pending(), 0u);
}

TEST_F(CallSendTest, AttemptsThatWriteNothing) {
  {
    SCOPED_TRACE("cancelled after the pick");
    std::unique_ptr<Call> call = startedCall();
    call->cancelRequest(rpcstatus::New(rpcstatus::Canceled, "caller gave up"));
    const core::Error err = send(*call);
    EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::Canceled));
    EXPECT_EQ(w.pending(), 0u);
  }
  {
    SCOPED_TRACE("send hook");
    auto ic = std::make_shared<intercept::Interceptor>();
    ic->ClientSend.push_back([](const intercept::Params*, intercept::SendCallData*) {
      return std::make_shared<const intercept::Action>(core::New("not now"), core::Duration(0));
    });
    cc->interceptor = ic;
    std::unique_ptr<Call> call = startedCall();
    const core::Error err = send(*call);
    cc->interceptor = nullptr;
    EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::ClientError));
    EXPECT_EQ(nc->active.lookup(call->id), nullptr) << "not registered";
    EXPECT_EQ(w.pending(), 0u);
  }
  struct Row {
    const char* name;
    bool dialed;
    bool withWire;
    rpcstatus::Code want;
    const char* text;
  };
  const Row kRows[] = {
      {"not dialled", false, false, rpcstatus::ServerError, "server connection lost"},
      {"dialled without a wire connection", true, false, rpcstatus::Unreachable, "rpc: BUG: nil conn in sendRPC"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<netAddrConn> other = rillet::attachBackend(*cc, "10.0.0.2:80");
    other->dialed = row.dialed;
    std::unique_ptr<Call> call = startedCall();
    const core::Error err = other->sendRPC(call.get(), call->interceptParams());
    EXPECT_EQ(err.Message(), rpcstatus::New(row.want, row.text).Err().Message());
    EXPECT_EQ(other->active.count(), 0);
    netAddrConnProfile().Remove(other.get());
  }
}

// An attempt that fails once its call is registered takes the call out
// again, whatever the failure: the connection lists only calls whose request
// went out, so a call that ends after a failed attempt (its owner having
// given the attempt up) is never left on it.
TEST_F(CallSendTest, FailedAttemptsLeaveNoCallRegistered) {
  refusingACL acl;
  struct Row {
    const char* name;
    // Sets the failure up on the attempt's call and backend connection.
    std::function<void(Call& call, netAddrConn& on)> arrange;
    rpcstatus::Code want;
    bool refusedByACL = false;
    // Run once the attempt checked its connection, just before its write.
    std::function<void(netAddrConn& on)> beforeWrite = {};
  };
  // A send interceptor running `act` on the call, then letting it go on.
  auto sendHook = [](Call& call, std::function<void(Call&)> act) {
    auto ic = std::make_shared<intercept::Interceptor>();
    ic->ClientSend.push_back([&call, act](const intercept::Params*, intercept::SendCallData*) {
      act(call);
      return intercept::ActionPtr();
    });
    call.interceptor = ic;
  };
  const Row kRows[] = {
      {"cancelled before the send",
       [](Call& call, netAddrConn&) { call.cancelRequest(rpcstatus::New(rpcstatus::Canceled, "gave up")); },
       rpcstatus::Canceled},
      {"cancelled inside the send interceptor",
       [&](Call& call, netAddrConn&) {
         sendHook(call, [](Call& c) { c.cancelRequest(rpcstatus::New(rpcstatus::Canceled, "gave up")); });
       },
       rpcstatus::Canceled},
      {"connection closed inside the send interceptor",
       [&](Call& call, netAddrConn& on) {
         sendHook(call, [&on](Call&) { on.close(rpcstatus::New(rpcstatus::ClientError, "gone").Err()); });
       },
       rpcstatus::ClientError},
      {"no delegation token",
       [](Call& call, netAddrConn& on) {
         on.conn->AuthInfo = std::make_unique<noAuth>(core::New("no tokens here"), "peer");
         call.delegatedRole = "r";
       },
       rpcstatus::ClientError},
      {"refused by the outbound access list", [](Call&, netAddrConn&) {}, rpcstatus::DependencyBlockedClient, true},
      {"write fails", [](Call&, netAddrConn& on) { (void)on.conn->rw->Close(); }, rpcstatus::Unreachable},
      // The close fails the call it finds listed; the failed write then
      // answers the close's status too, not the closed wire's.
      {"connection closed after its last check, before the write", [](Call&, netAddrConn&) {},
       rpcstatus::ClientError, false,
       [](netAddrConn& on) { on.close(rpcstatus::New(rpcstatus::ClientError, "gone").Err()); }},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    frametest::wire fresh = frametest::wirePair();
    std::shared_ptr<conn> freshConn(std::move(fresh.c));
    std::shared_ptr<netAddrConn> on = rillet::attachBackend(*cc, "10.0.0.4:80", freshConn);
    std::unique_ptr<Call> call = startedCall();
    row.arrange(*call, *on);
    std::optional<scopedACL> refusing;
    if (row.refusedByACL) refusing.emplace(acl);
    auto atWrite = holdPoint().ScopedReplace([&](std::string_view point) {
      if (point == "call's connection checked before its write" && row.beforeWrite) row.beforeWrite(*on);
    });
    const core::Error err = on->sendRPC(call.get(), call->interceptParams());
    refusing.reset();
    EXPECT_TRUE(rpcstatus::IsCode(err, row.want)) << err.Message();
    EXPECT_EQ(on->active.lookup(call->id), nullptr);
    EXPECT_EQ(on->active.count(), 0);
    EXPECT_EQ(fresh.pending(), 0u);
    freshConn->close();
    netAddrConnProfile().Remove(on.get());
  }
}

// Refuses every call, having told the backend connection to drain: the
// connection's last call is the refused one.
class drainingACL final : public aclreg::OutboundACLInterface {
 public:
  explicit drainingACL(netAddrConn& nc) : nc_(nc) {}
  bool IsAllowed(const aclreg::OutboundInfo&) override {
    nc_.drain();
    return false;
  }

 private:
  netAddrConn& nc_;
};

// A connection that began draining while its last call's attempt was under
// way closes once the failed attempt takes the call out.
TEST_F(CallSendTest, FailedAttemptClosesADrainingConnection) {
  rillet::taskQueue tasks;
  drainingACL acl(*nc);
  scopedACL installed(acl);
  std::unique_ptr<Call> call = startedCall();
  EXPECT_TRUE(rpcstatus::IsCode(send(*call), rpcstatus::DependencyBlockedClient));
  EXPECT_EQ(nc->active.count(), 0);
  ASSERT_EQ(tasks.started(), 1u);
  tasks.runAll();
  std::shared_lock held(nc->mu);
  EXPECT_TRUE(nc->closing);
}

// A draining connection its address still lists (no retirement explains
// its refusals, which a correct channel never makes): the attempt picks it
// again a few times, each pick given back, then ends with the refusal, which
// reads as the retirement; nothing is written and no list holds the call.
TEST_F(CallSendTest, RefusalsNoRetirementExplainsEndTheAttempt) {
  rillet::taskQueue tasks;  // the drain's close, unrun: the connection stays draining
  auto balancer = std::dynamic_pointer_cast<rillet::recordingBalancer>(cc->balancer);
  ASSERT_NE(balancer, nullptr);
  cc->up(nc.get());
  balancer->setPick("10.0.0.1:80");
  nc->drain();
  balancer->take();
  std::unique_ptr<Call> call = startedCall();
  // An attempt that picks for ever is cancelled at its ninth pick instead of
  // hanging the test.
  int picks = 0;
  auto bound = holdPoint().ScopedReplace([&](std::string_view point) {
    if (point == "call's pick made before its send" && ++picks == 9) {
      call->cancelRequest(rpcstatus::New(rpcstatus::Canceled, "picked for ever"));
    }
  });
  const core::Error err = cc->sendRPC(call.get(), call->interceptParams());
  EXPECT_EQ(err, netAddrConn::refusedWhileDraining()) << err.Message();
  EXPECT_EQ(err.Message(), statusRetired().Message());
  EXPECT_EQ(picks, 4);
  std::vector<std::string> want;
  for (int i = 0; i < 4; ++i) want.insert(want.end(), {"Get", "Put 10.0.0.1:80"});
  EXPECT_EQ(balancer->take(), want);
  EXPECT_EQ(cc->active.load(), 0);
  EXPECT_FALSE(call->pickHeld.load());
  EXPECT_EQ(call->nc, nullptr);
  EXPECT_EQ(call->numMessageSend, 0);
  EXPECT_EQ(nc->active.count(), 0);
  EXPECT_EQ(w.pending(), 0u);
}

// The send interceptors run once for an attempt a draining connection
// refused after they ran (the address retired while they ran): the attempt
// goes to the next pick without running them again, so a delay they
// proposed is waited once, and nothing reaches the retired connection.
TEST_F(CallSendTest, SendInterceptorsRunOnceForAnAttemptRefusedAfterThem) {
  rillet::taskQueue tasks;  // the drain's close, unrun
  auto balancer = std::dynamic_pointer_cast<rillet::recordingBalancer>(cc->balancer);
  ASSERT_NE(balancer, nullptr);
  frametest::wire w2 = frametest::wirePair();
  std::shared_ptr<conn> c2(std::move(w2.c));
  std::shared_ptr<netAddrConn> nc2 = rillet::attachBackend(*cc, "10.0.0.2:80", c2);
  cc->up(nc.get());
  cc->up(nc2.get());
  balancer->setPick("10.0.0.1:80");
  int runs = 0;
  auto ic = std::make_shared<intercept::Interceptor>();
  ic->ClientSend.push_back([&runs](const intercept::Params*, intercept::SendCallData*) {
    ++runs;
    return std::make_shared<const intercept::Action>(core::Error(), std::chrono::milliseconds(300));
  });
  cc->interceptor = ic;
  std::vector<core::Duration> waited;
  auto waits = core::WaitOp().ScopedReplace([&waited](const core::Context&, core::Duration d) {
    waited.push_back(d);
    return core::Error();
  });
  std::unique_ptr<Call> call = startedCall();
  bool retired = false;
  auto retire = holdPoint().ScopedReplace([&](std::string_view point) {
    if (point != "call's connection looked at before its registration" || std::exchange(retired, true)) return;
    cc->retire("10.0.0.1:80");
    balancer->setPick("10.0.0.2:80");
  });
  const core::Error err = cc->sendRPC(call.get(), call->interceptParams());
  cc->interceptor = nullptr;
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(retired);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(waited, std::vector<core::Duration>{std::chrono::milliseconds(300)});
  EXPECT_EQ(w.pending(), 0u) << "the retired connection got something";
  EXPECT_EQ(nc->active.count(), 0);
  RPC_Request sent;
  EXPECT_TRUE(sent.ParseFromString(frametest::readRequestFrame(w2).header));
  EXPECT_EQ(sent.id(), call->id) << "the request went to the next pick";
  EXPECT_NE(nc2->active.lookup(call->id), nullptr) << "the call is registered where its request went";
  cc->stopRPC(call.get());
  c2->close();
  netAddrConnProfile().Remove(nc2.get());
}

// A drain that begins once the send registered its call finds the call
// there: the connection stays open, the request goes out, and the close
// begins only once the call leaves it.
TEST_F(CallSendTest, DrainAfterTheRegistrationWaitsForTheCall) {
  rillet::taskQueue tasks;  // a drain's close is started here, unrun
  std::unique_ptr<Call> call = startedCall();
  auto drainThere = holdPoint().ScopedReplace([&](std::string_view point) {
    if (point == "call registered on its connection") nc->drain();
  });
  ASSERT_FALSE(send(*call));
  EXPECT_EQ(tasks.started(), 0u) << "a close began while the call was on the connection";
  readRequest();
  EXPECT_TRUE(nc->removeCall(call.get()));
  EXPECT_EQ(tasks.started(), 1u) << "the close of the drained connection";
}

TEST_F(CallSendTest, FailFastCallDropsItsRequest) {
  md.OptionalFields = MDFailFast;
  md.FailFast = true;
  std::unique_ptr<Call> call = startedCall();
  ASSERT_TRUE(call->failFast);
  ASSERT_FALSE(send(*call));
  readRequest();
  EXPECT_EQ(call->args, nullptr);
}

// The wire connection a fail-fast call was sent on closes and goes before
// the call ends (the call is not resent): the call still answers its
// security protocol, from the layer it shares with the connection.
TEST_F(CallSendTest, CallOutlivesItsWireConnection) {
  md.OptionalFields = MDFailFast;
  md.FailFast = true;
  std::unique_ptr<Call> call = startedCall();
  ASSERT_FALSE(send(*call));
  readRequest();
  const std::string protocol = c->Protocol();
  ASSERT_FALSE(protocol.empty());
  // A status the channel does not redial on: no dial starts meanwhile.
  nc->close(rpcstatus::New(rpcstatus::ClientError, "gone").Err());
  const std::weak_ptr<conn> gone = c;
  c = nullptr;
  ASSERT_TRUE(gone.expired());
  EXPECT_EQ(callInfo(*call).Protocol, protocol);
}

// The writer is held by a large frame the peer does not read; the call's
// frame waits behind it, holding the call's lock, until its deadline fires.
// A cancellation meanwhile neither waits for that lock nor for the send: it
// is recorded at once and is the status the call ends with.
TEST_F(CallSendTest, DeadlineWhileTheFrameWaits) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled meanwhile" : "deadline");
    frametest::wire slow = frametest::wirePair({}, 4096);
    std::shared_ptr<conn> slowConn(std::move(slow.c));
    std::shared_ptr<netAddrConn> slowNC = rillet::attachBackend(*cc, "10.0.0.3:80", slowConn);
    const std::string big(4 << 20, 'B');
    RPC_Request bigHdr;
    bigHdr.set_type(RPC_Request::REQUEST);
    bigHdr.set_id(1);
    messagePtr bigMsg = msgalloc(0);
    writeRPCReq blocker{.msg = bigMsg.get(), .hdr = &bigHdr, .payBytes = big, .earlyReturn = true};
    ASSERT_FALSE(writeRPC(slowConn.get(), core::Context::Background(), blocker).st);
    slow.awaitBytes();

    cc->timeout = seconds(2);
    std::unique_ptr<Call> call = startedCall();
    cc->timeout = seconds(0);
    core::Error err = core::New("not returned");
    std::optional<core::WaiterBlocked> blocked(std::in_place);
    std::thread sender([&] { err = slowNC->sendRPC(call.get(), call->interceptParams()); });
    blocked->Await();
    blocked.reset();
    EXPECT_EQ(slowNC->active.lookup(call->id), call->self);
    if (cancelled) call->cancelRequest(rpcstatus::New(rpcstatus::Canceled, "stop"));
    clock.Advance(seconds(2));
    sender.join();

    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(slowNC->active.lookup(call->id), nullptr);
    EXPECT_EQ(call->args, nullptr);
    EXPECT_EQ(call->wireOutBytes, 0);
    EXPECT_TRUE(rpcstatus::IsCode(call->cancelStatus.load()->Err(),
                                  cancelled ? rpcstatus::Canceled : rpcstatus::DeadlineExceeded));
    // Only the large frame reaches the peer.
    EXPECT_EQ(frametest::readRequestFrame(slow).payload, big);
    msgfree(bigMsg);
    slowConn->close();
    EXPECT_EQ(slow.pending(), 0u);
    call.reset();
    netAddrConnProfile().Remove(slowNC.get());
  }
}

}  // namespace
}  // namespace rpc::sendtest
