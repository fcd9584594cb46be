// The end of a client call on a channel made without dialing, on the fake
// clock: the security raise a refusal asks for, the deadline timer, the facts
// the receive interceptors get, the link into a traced server call's trace,
// and what is left of the call afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context_done.h"
#include "core/fake_clock.h"
#include "core/signal.h"
#include "core/timer.h"
#include "core/waiter_blocked.h"
#include "net/rpc/call.h"
#include "net/rpc/call_context.h"
#include "net/rpc/call_finish.h"
#include "net/rpc/call_link.h"
#include "net/rpc/call_queues.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/common/security-level-insufficient.pb.h"
#include "net/rpc/frame_test_support.h"
#include "net/rpc/holds.h"
#include "net/rpc/inbound_call.h"
#include "net/rpc/intercept/intercept.h"
#include "net/rpc/live_objects.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctypes/peer.h"
#include "net/rpc/test_scoped_hooks.h"
#include "perftools/tracing/trace/trace.h"
#include "rillettest/echo.pb.h"
#include "testing/rillet/channel.h"
#include "testing/rillet/test_security.h"
#include "util/status/status.h"

namespace rpc::finishtest {
namespace {

// A status refusing the call for insufficient security, naming `needed`
// (0: the extension without the level).
::status::Status refusal(int needed) {
  ::status::Status st = rpcstatus::New(rpcstatus::InsufficientSecurityClient, "needs more");
  NeedsBetterSecurityLevel ext;
  if (needed != 0) ext.set_needed_security_level(static_cast<NeedsBetterSecurityLevel::SecurityLevel>(needed));
  EXPECT_FALSE(st.SetExtension(NeedsBetterSecurityLevel::message_set_extension, ext));
  return st;
}

// A server call's view that keeps what is logged into its trace.
class tracedServerCall final : public InboundCall {
 public:
  mutable std::vector<std::shared_ptr<requestz::Payload>> logged;
  mutable std::vector<bool> sensitive;

  bool Encrypted() const override { return false; }
  std::shared_ptr<const proto2::bridge::MessageSet> EncryptedReqExt() const override { return nullptr; }
  std::pair<uint64_t, bool> ID() const override { return {1, true}; }
  rpctypes::CallInfo Info() const override { return {}; }
  void LazyLog(std::shared_ptr<requestz::Payload> text, bool s) const override {
    logged.push_back(std::move(text));
    sensitive.push_back(s);
  }
  std::pair<netaddr::Addr, bool> LocalAddr() const override { return {}; }
  std::string Method() const override { return "/Server.Handle"; }
  void ModifyRespExt(const std::function<void(proto2::bridge::MessageSet&)>&) const override {}
  std::string PackageName() const override { return ""; }
  std::pair<netaddr::Addr, bool> RemoteAddr() const override { return {}; }
  rpctypes::Peer RemotePeer() const override { return {}; }
  std::shared_ptr<const proto2::bridge::MessageSet> ReqExt() const override { return nullptr; }
  uint64_t SchedulingHash() const override { return 0; }
  bool Signed() const override { return false; }

 protected:
  void tracef(std::string) const override {}
};

// A client call of method S.M on a channel of its own.
struct finishFixture {
  explicit finishFixture(core::Context parent = core::Context::Background(),
                         std::shared_ptr<intercept::Interceptor> ic = nullptr) {
    cc = rillet::newTestChannel({.target = "backend.test:80", .balancer = nullptr});
    cc->interceptor = std::move(ic);
    cc->security = "test-layer";
    md.MethodName = "M";
    md.Init();
    call = std::unique_ptr<Call>(new Call(Call::ForClient(cc.get(), parent)));
    call->service = "S";
    call->methodName = "M";
    call->md = &md;
    call->id = 0x2a;
    call->Start = core::Now();
    call->req = std::make_unique<RPC_Request>();
    call->req->set_method("/S.M");
    call->req->set_id(0x2a);
  }
  ~finishFixture() { clientConnProfile().Remove(cc.get()); }

  void fail(const ::status::Status& st) { call->status = std::make_shared<const ::status::Status>(st); }

  // The next call of the method on the channel, prepared.
  std::unique_ptr<Call> nextCall(const std::vector<std::shared_ptr<CallOption>>& opts = {}) {
    auto next = std::unique_ptr<Call>(new Call(Call::ForClient(cc.get(), core::Context::Background())));
    next->service = "S";
    next->methodName = "M";
    next->md = &md;
    EXPECT_FALSE(next->startUsing(&request, nullptr, &reply, opts).second);
    return next;
  }

  rillettest::EchoRequest request;
  rillettest::EchoResponse reply;

  MethodDesc md;
  std::shared_ptr<ClientConn> cc;
  std::unique_ptr<Call> call;
};

class CallFinishTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitRpc();
    frametest::capturedErrors();
  }
  void SetUp() override { frametest::capturedErrors().Take(); }

  core::FakeClock clock_;
};

// A refusal for insufficient security raises the method's level to the one
// the server names, once, and logs the raise; anything that asks for no
// more than the method has changes nothing and logs nothing.
TEST_F(CallFinishTest, RefusalRaisesTheMethodSecurity) {
  const struct {
    const char* name;
    int code;
    int needed;  // -1: no extension; 0: extension without the level
    uint32_t wantState;
    const char* wantLog;
  } rows[] = {
      {"privacy asked", rpcstatus::InsufficientSecurityClient, 3, secPrivacyAndIntegrity,
       "Upgraded the security level of /S.M to PRIVACY_AND_INTEGRITY (3) in response to error RPC::CLIENT_ERROR "
       "(insufficient security): needs more.  Please rebuild this program with the latest protos."},
      {"integrity asked, the level 0 has", rpcstatus::InsufficientSecurityClient, 2, secStateDefault, nullptr},
      {"level absent", rpcstatus::InsufficientSecurityClient, 0, secStateDefault, nullptr},
      {"no extension", rpcstatus::InsufficientSecurityClient, -1, secStateDefault, nullptr},
      {"another code", rpcstatus::ServerError, 4, secStateDefault, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    finishFixture f;
    ::status::Status st = row.needed < 0 ? rpcstatus::New(rpcstatus::InsufficientSecurityClient, "needs more")
                                         : refusal(row.needed);
    if (row.code != rpcstatus::InsufficientSecurityClient) {
      ::status::Status other = rpcstatus::New(row.code, "needs more");
      if (st.message_set() != nullptr) other.set_message_set(std::make_unique<proto2::bridge::MessageSet>(*st.message_set()));
      st = std::move(other);
    }
    f.fail(st);
    f.call->finishUsing({});
    EXPECT_EQ(f.md.states.security(), row.wantState);
    // The method's next call follows the raised level.
    std::unique_ptr<Call> next = f.nextCall();
    EXPECT_EQ(next->encrypted, row.wantState == secPrivacyAndIntegrity);
    EXPECT_EQ(next->wireSecurityLevel, row.wantState == secPrivacyAndIntegrity ? 2 : 1);
    next->finishUsing({});
    const std::vector<std::string> errors = frametest::capturedErrors().Take();
    if (row.wantLog == nullptr) {
      EXPECT_TRUE(errors.empty()) << testing::PrintToString(errors);
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{row.wantLog});
    }
  }
}

// The raise goes to the method's descriptor, else the stream's; a level
// outside 2 to 4 reads as none.
TEST_F(CallFinishTest, UpgradeSecurityPicksTheDescriptor) {
  finishFixture f;
  StreamDesc sd;
  f.call->md = nullptr;
  f.call->sd = &sd;
  f.fail(refusal(4));
  EXPECT_EQ(upgradeSecurity(*f.call), (std::pair<SecState, bool>{secStrongPrivacyAndIntegrity, true}));
  EXPECT_EQ(sd.states.security(), secStrongPrivacyAndIntegrity);
  EXPECT_EQ(upgradeSecurity(*f.call), (std::pair<SecState, bool>{secStrongPrivacyAndIntegrity, false}));

  f.fail(refusal(1));
  EXPECT_EQ(upgradeSecurity(*f.call), (std::pair<SecState, bool>{secNone, false}));
  f.call->sd = nullptr;
  f.fail(refusal(3));
  EXPECT_EQ(upgradeSecurity(*f.call), (std::pair<SecState, bool>{secStateDefault, false}));
}

// The deadline timer of a prepared call that fired and is parked before its
// cancellation when the call finishes is not waited for: the caller finishes
// and frees the call meanwhile, and the timer's run then finds the call gone
// and touches nothing of it (a use after free if it reached the call
// directly).
TEST_F(CallFinishTest, ConcurrentFiredDeadlineTimerIsNotWaitedFor) {
  finishFixture f;
  f.cc->timeout = std::chrono::seconds(1);
  std::unique_ptr<Call> call = f.nextCall();
  ASSERT_NE(call->deadlineTimer, nullptr);
  core::Signal parked, gate;
  auto hold = holdPoint().ScopedReplace([parked, gate](std::string_view point) {
    if (point != "deadline timer cancels") return;
    parked.Close();
    gate.Wait();
  });
  std::thread timerTask([&] { clock_.Advance(std::chrono::seconds(1)); });
  parked.Wait();
  std::thread finishing([&] {
    call->finishUsing({});
    call.reset();
  });
  finishing.join();  // without the gate: the finish waits for nothing the timer holds
  gate.Close();
  timerTask.join();
}

// A parent that ended just before the call finished: its watch, taken out
// of the parent's actions by the canceller but not yet run (the canceller is
// still in an earlier action, which may itself wait for the call's path),
// is not waited for. The call finishes without the cancellation; the watch
// runs later on the live call, or on none once the caller freed it.
TEST_F(CallFinishTest, ParentWatchTakenButNotRunIsNotWaitedFor) {
  for (const bool freed : {false, true}) {
    SCOPED_TRACE(freed ? "call freed before the watch runs" : "call kept");
    auto [parent, cancelParent] = core::WithCancel(core::Context::Background());
    finishFixture f(parent);
    f.call->eventQueue = std::make_unique<eventQueue>();
    f.call->parentCtx = parent;
    // Runs first when the parent ends, holding the parent's other actions.
    core::Signal entered, gate;
    auto stopHold = core::AfterDone(parent, [entered, gate] {
      entered.Close();
      gate.Wait();
    });
    f.call->watchParentDone();
    std::shared_ptr<const ::status::Status> cancelAtFinish;
    bool finished = false;
    auto stop = core::AfterDone(core::ContextFromObject(f.call->ctx), [&] {
      cancelAtFinish = f.call->cancelStatus.load();
      finished = true;
    });

    std::thread canceller([&] { cancelParent(); });
    entered.Wait();
    std::thread finishing([&] { f.call->finishUsing({}); });
    finishing.join();  // without the gate
    EXPECT_TRUE(finished);
    EXPECT_EQ(cancelAtFinish, nullptr);
    EXPECT_FALSE(f.call->stopWatchParent);
    if (freed) f.call.reset();
    gate.Close();
    canceller.join();
    if (!freed) {
      ASSERT_NE(f.call->cancelStatus.load(), nullptr);
      EXPECT_EQ(f.call->cancelStatus.load()->code(), rpcstatus::Canceled);
    }
  }
}

// The deadline timer of a prepared call that has not fired is stopped when
// the call finishes and never runs: time past the deadline cancels nothing.
TEST_F(CallFinishTest, PendingDeadlineTimerIsStopped) {
  finishFixture f;
  f.cc->timeout = std::chrono::seconds(5);
  std::unique_ptr<Call> call = f.nextCall();
  ASSERT_NE(call->deadlineTimer, nullptr);
  call->finishUsing({});
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(call->cancelStatus.load(), nullptr);
}

// The receive interceptors' data is built only when one exists, process-wide
// or on the channel, and carries the call's facts.
TEST_F(CallFinishTest, ReceiveDataOnlyWithAReceiveInterceptor) {
  const auto none = [](const intercept::Params*, intercept::ReceiveCallData*) { return intercept::ActionPtr(); };
  for (const char* where : {"nowhere", "process", "channel"}) {
    SCOPED_TRACE(where);
    auto ic = std::make_shared<intercept::Interceptor>();
    if (std::string(where) == "channel") ic->ClientReceive.push_back(none);
    if (std::string(where) == "process") intercept::globalHooks().ClientReceive.push_back(none);
    finishFixture f(core::Context::Background(), ic);
    const auto layer = std::make_shared<rillet::testSecurity>();
    f.call->authInfo = layer;
    f.call->encrypted = true;
    f.call->RequestLen = 10;
    f.call->RespLen = 20;
    f.call->wireInBytes = 30;
    f.call->wireOutBytes = 40;
    f.call->remotePeer->User = "peer-user";
    f.call->span->TraceID = 0x77;
    f.call->span->Mask = trace::MaskRPCTracingOn;
    f.call->req->set_criticality(3);
    f.call->isRequestAttempt = true;
    f.fail(rpcstatus::New(rpcstatus::ServerError, "failed"));
    const core::Time start = f.call->Start;
    clock_.Advance(std::chrono::milliseconds(1500));

    std::unique_ptr<finishedCall> out = f.call->finishUsing({});
    intercept::globalHooks().ClientReceive.clear();
    if (std::string(where) == "nowhere") {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(f.call->sharedAttachment, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(out->data.has_value());
    const rpctypes::CallInfo& info = *out->data->GetCallInfo();
    EXPECT_EQ(&info, &out->info);
    EXPECT_EQ(info.Start, start);
    EXPECT_EQ(info.Elapsed, std::chrono::milliseconds(1500));
    EXPECT_EQ(info.RequestLen, 10);
    EXPECT_EQ(info.RespLen, 20);
    EXPECT_EQ(info.WireInBytes, 30);
    EXPECT_EQ(info.WireOutBytes, 40);
    EXPECT_EQ(info.RemotePeer.User, "peer-user");
    EXPECT_EQ(info.RequestID, 0x2au);
    EXPECT_EQ(info.TraceID, 0x77u);
    EXPECT_TRUE(info.TracingEnabled);
    EXPECT_EQ(info.SecurityLevel, security_narv_l2::INTEGRITY_AND_PRIVACY);
    EXPECT_EQ(info.Protocol, layer->Protocol());
    EXPECT_FALSE(info.Criticality.has_value());
    EXPECT_FALSE(info.IsRequestAttempt);
    ASSERT_NE(out->data->GetStatus(), nullptr);
    EXPECT_EQ(out->data->GetStatus()->code(), rpcstatus::ServerError);
    EXPECT_NE(f.call->sharedAttachment, nullptr);
    EXPECT_EQ(out->data->GetSharedAttachment(), f.call->sharedAttachment.get());
  }
}

// A client call made inside a traced server call's context links itself
// into that call's trace, lazily and not as sensitive; an untraced caller
// adds nothing.
TEST_F(CallFinishTest, TracedCallerGetsALinkToTheCall) {
  for (const bool traced : {true, false}) {
    SCOPED_TRACE(traced ? "traced" : "untraced");
    auto server = std::make_shared<tracedServerCall>();
    const core::Context parent =
        core::WithValue(core::Context::Background(), inboundCallKey(), std::shared_ptr<InboundCall>(server));
    finishFixture f(parent);
    trace::Span callerSpan;
    callerSpan.Mask = traced ? trace::MaskSpeculativeCollectingOn : trace::MaskMarblotTracingOn;
    f.call->parentSpan = &callerSpan;
    f.call->finishUsing({});
    if (!traced) {
      EXPECT_TRUE(server->logged.empty());
      continue;
    }
    ASSERT_EQ(server->logged.size(), 1u);
    const auto* link = dynamic_cast<const callLink*>(server->logged[0].get());
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->Title, "M");
    EXPECT_EQ(link->ID, 0x2au);
    EXPECT_FALSE(server->sensitive[0]);
  }
}

// Afterwards the call context is done, the parent is no longer watched and
// the request header keeps its method but not the attempt's ID.
TEST_F(CallFinishTest, FinishedCallIsDoneAndUnwatched) {
  auto [parent, cancelParent] = core::WithCancel(core::Context::Background());
  finishFixture f(parent);
  f.call->parentCtx = parent;
  f.call->watchParentDone();
  ASSERT_TRUE(f.call->stopWatchParent);
  f.fail(rpcstatus::New(rpcstatus::DeadlineExceeded, "late"));
  f.call->finishUsing({});

  const core::Context callContext = core::ContextFromObject(f.call->ctx);
  EXPECT_TRUE(callContext.Done());
  EXPECT_TRUE(core::Is(callContext.Err(), core::DeadlineExceeded()));
  EXPECT_FALSE(f.call->stopWatchParent);
  cancelParent();
  EXPECT_EQ(f.call->cancelStatus.load(), nullptr);
  EXPECT_EQ(f.call->req->method(), "/S.M");
  EXPECT_FALSE(f.call->req->has_id());
}

// An option that notes when its steps run and whether the call was cleared
// by then.
class notingOption final : public CallOption {
 public:
  notingOption(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  core::Error before(Call*) override {
    log_->push_back(name_ + " before");
    return {};
  }
  void after(Call* call) override {
    log_->push_back(name_ + (call->req->has_id() ? " after, call not cleared" : " after"));
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

// The call's own options get `after` once the call is cleared; the
// channel's default options only `before`.
TEST_F(CallFinishTest, OwnOptionsRunAfterTheCallIsCleared) {
  finishFixture f;
  std::vector<std::string> log;
  f.cc->defaultCallOpts.push_back(std::make_shared<notingOption>("default", &log));
  const std::vector<std::shared_ptr<CallOption>> own{std::make_shared<notingOption>("first", &log),
                                                     std::make_shared<notingOption>("second", &log)};
  std::unique_ptr<Call> call = f.nextCall(own);
  call->req = std::make_unique<RPC_Request>();
  call->req->set_id(7);
  call->finishUsing(own);
  EXPECT_EQ(log, (std::vector<std::string>{"default before", "first before", "second before", "first after",
                                           "second after"}));
}

// The finish hooks run and the span ends only for a call whose span was
// started.
TEST_F(CallFinishTest, FinishHooksOnlyForAStartedSpan) {
  for (const bool started : {true, false}) {
    SCOPED_TRACE(started ? "started" : "not started");
    std::vector<hookEvent> events;
    rpctest::ScopedHooks hooks({{"recorder", [&](hookEvent e, Call&, rpctrace::Payload&) { events.push_back(e); }}});
    finishFixture f;
    if (started) {
      trace::Start(*f.call->span, nullptr, trace::ClientType, "S.M");
      f.call->spanStarted = true;
    }
    f.call->finishUsing({});
    EXPECT_EQ(events, started ? std::vector<hookEvent>{hookClientFinished} : std::vector<hookEvent>{});
    EXPECT_TRUE(frametest::capturedErrors().Take().empty());  // the span ends once
  }
}

}  // namespace
}  // namespace rpc::finishtest
