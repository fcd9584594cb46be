// Client calls and their interceptor hooks, on channels made without
// dialing: what the hooks see at each point, and what an injected error
// does to the call.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/format.h"
#include "net/rpc/call.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/conn.h"
#include "net/rpc/frame_test_support.h"
#include "net/rpc/intercept/intercept.h"
#include "net/rpc/live_objects.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "perftools/tracing/trace/trace.h"
#include "testing/rillet/channel.h"
#include "util/status/classify.h"
#include "util/status/status.h"

namespace rpc::intercepttest {
namespace {

using intercept::ActionPtr;

// Invokes the interceptor points by hand on a call that is never started, so each test decides
// what state the hooks meet. The fixture owns the method descriptor, the channel and the call, and
// the tests set the call's fields directly before invoking a point. Hooks either record what they
// are shown or return an action built by injecting, whose error is then compared with the point's
// result and with the status left on the call. The process-wide hook list outlives a test, so
// whoever appends to it must clear it.
ActionPtr injecting(core::Error err) { return std::make_shared<const intercept::Action>(std::move(err), core::Duration(0)); }

// Built directly with code 7 instead of through rpcstatus::New, so the table can tell a status
// that passes through unchanged from one rewrapped as ClientError.
const ::status::Status kCanonical7(nullptr, 7, "denied by hook");

struct interceptFixture {
  explicit interceptFixture(std::shared_ptr<intercept::Interceptor> ic = nullptr) {
    cc = rillet::newTestChannel({.target = "backend.test:80", .balancer = nullptr});
    // Set before ForClient runs: the hook points read the call's own interceptor member, and
    // nothing else here fills that in.
    cc->interceptor = std::move(ic);
    call = std::unique_ptr<Call>(new Call(Call::ForClient(cc.get(), core::Context::Background())));
    call->service = "S";
    call->methodName = "M";
    md.PackageName = "pkg";
    call->md = &md;
  }
  // This body runs before the members are destroyed, so the channel's raw pointer is removed from
  // the profile while the channel is still held.
  ~interceptFixture() { clientConnProfile().Remove(cc.get()); }

  intercept::ReceiveCallData receiveData() {
    // The final null means no attachment, which makes interceptClientReceive supply the call's.
    // The status is the pointer held at this moment; a status set later is not picked up.
    return intercept::NewReceiveCallData(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, numora::Handle(),
                                         call->status.get(), nullptr);
  }

  // Members are destroyed in reverse order: the call first, then the channel it was made for, then
  // the descriptor that call->md points to. Keep md declared before call.
  MethodDesc md;
  std::shared_ptr<ClientConn> cc;
  std::unique_ptr<Call> call;
};

TEST(CallInterceptTest, WithoutHooksNothingIsMade) {
  interceptFixture f;
  const intercept::Params p = f.call->interceptParams();
  EXPECT_FALSE(f.call->interceptClientStart(p));
  EXPECT_EQ(f.call->interceptClientSend(nullptr, p), std::nullopt);
  EXPECT_EQ(f.call->sharedAttachment, nullptr);
  intercept::ReceiveCallData cd = f.receiveData();
  EXPECT_FALSE(f.call->interceptClientReceive(cd, p));
  EXPECT_NE(f.call->sharedAttachment, nullptr) << "the receive point runs the facility, which records in it";
  EXPECT_EQ(cd.GetSharedAttachment(), f.call->sharedAttachment.get());

  // The receive point runs the process-wide hooks of a channel without any.
  int received = 0;
  // The lambda refers to a local of this test, so it must leave the process-wide list before the
  // test returns.
  intercept::globalHooks().ClientReceive.push_back([&](const intercept::Params*, intercept::ReceiveCallData*) {
    ++received;
    return ActionPtr();
  });
  EXPECT_FALSE(f.call->interceptClientReceive(cd, p));
  intercept::globalHooks().ClientReceive.clear();
  // The count is one, not two, because the first receive ran before this hook was added.
  EXPECT_EQ(received, 1);
}

TEST(CallInterceptTest, HooksSeeTheCall) {
  auto ic = std::make_shared<intercept::Interceptor>();
  std::vector<std::string> seen;
  std::optional<securitystats::Stats> stats;
  ic->ClientStart.push_back([&](const intercept::Params* p, intercept::StartCallData* d) {
    seen.push_back(core::Sprintf("start %d %s %s %s %s %t", p->GetCallID(), p->GetPackageName(), p->GetService(),
                                 p->GetMethod(), p->GetDialAddr(), d->GetSharedAttachment() != nullptr));
    // The optional is filled only when the copy function exists, so has_value() tells whether the
    // hook was offered security statistics at all.
    if (d->FillSecurityStats) d->FillSecurityStats(&stats.emplace());
    return ActionPtr();
  });
  ic->ClientSend.push_back([&](const intercept::Params* p, intercept::SendCallData* d) {
    seen.push_back(core::Sprintf("send %d %x peer %t", p->GetCallID(), d->GetTraceID(), d->GetRemotePeer() != nullptr));
    return ActionPtr();
  });
  interceptFixture f(ic);
  f.call->span->TraceID = 0xabc;
  const intercept::Params p = f.call->interceptParams();
  f.call->id = 99;  // fixed when the call starts, after the parameters

  EXPECT_FALSE(f.call->interceptClientStart(p));
  EXPECT_FALSE(stats.has_value()) << "no security statistics, no copy operation";
  // Three different values, so that a copy which swapped two fields would show.
  f.call->securityStats = std::make_shared<securitystats::Stats>(securitystats::Stats{1, 2, 3});
  EXPECT_FALSE(f.call->interceptClientStart(p));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ((std::vector<int64_t>{stats->Scope, stats->Source, stats->CredType}), (std::vector<int64_t>{1, 2, 3}));

  frametest::wire secured = frametest::wirePair();
  frametest::wire bare = frametest::wirePair();
  // A connection without AuthInfo has to look to the hook like no connection at all: both give a
  // null remote peer.
  bare.c->AuthInfo.reset();
  EXPECT_EQ(f.call->interceptClientSend(secured.c.get(), p), std::nullopt);
  EXPECT_EQ(f.call->interceptClientSend(bare.c.get(), p), std::nullopt);
  EXPECT_EQ(f.call->interceptClientSend(nullptr, p), std::nullopt);
  // The ID reads 0 although call->id is 99 by now, because p took its copy before that assignment.
  // There are two start lines, one without and one with security statistics.
  EXPECT_EQ(seen, (std::vector<std::string>{"start 0 pkg S M backend.test:80 true",
                                            "start 0 pkg S M backend.test:80 true", "send 0 abc peer true",
                                            "send 0 abc peer false", "send 0 abc peer false"}));
  secured.c->close();
  bare.c->close();
}

TEST(CallInterceptTest, InjectedErrors) {
  enum class point { start, send, receive };
  struct row {
    const char* name;
    point at;
    core::Error injected;
    bool callFailed;   // the call had failed before the receive point
    bool bidi;
    std::optional<::status::Status> want;  // the point's result; none for none
    std::optional<::status::Status> final;  // the call's status after it
  };
  const ::status::Status failed = rpcstatus::New(rpcstatus::ServerError, "backend broke");
  const ::status::Status unreachable = rpcstatus::New(rpcstatus::Unreachable, "down");
  const ::status::Status plainClient = rpcstatus::New(rpcstatus::ClientError, "plain hook error");
  // In the second row the plain error becomes ClientError with the same text, both as result and
  // as the call's status. The send rows end with no status, since that point only returns one. The
  // failed call keeps "backend broke" although the hook injects code 7.
  const row rows[] = {
      {"start, a status", point::start, kCanonical7.Err(), false, false, kCanonical7, kCanonical7},
      {"start, a plain error", point::start, core::New("plain hook error"), false, false, plainClient, plainClient},
      {"send, a plain error", point::send, core::New("plain hook error"), false, false, plainClient, std::nullopt},
      {"send, a status", point::send, unreachable.Err(), false, false, unreachable, std::nullopt},
      {"receive on success", point::receive, kCanonical7.Err(), false, false, kCanonical7, kCanonical7},
      {"receive on a failed call", point::receive, kCanonical7.Err(), true, false, std::nullopt, failed},
      {"receive on a bidirectional stream", point::receive, kCanonical7.Err(), false, true, std::nullopt,
       std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto ic = std::make_shared<intercept::Interceptor>();
    // One action serves all three hooks; r.at picks the single point that is run, so the other two
    // stay idle.
    const ActionPtr action = injecting(r.injected);
    ic->ClientStart.push_back([&](const intercept::Params*, intercept::StartCallData*) { return action; });
    ic->ClientSend.push_back([&](const intercept::Params*, intercept::SendCallData*) { return action; });
    ic->ClientReceive.push_back([&](const intercept::Params*, intercept::ReceiveCallData*) { return action; });
    interceptFixture f(ic);
    f.call->bidiStreaming = r.bidi;
    // Must come before receiveData(), which takes the call's status pointer as it stands.
    if (r.callFailed) f.call->setStatus(failed.code(), failed.msg());
    const intercept::Params p = f.call->interceptParams();
    std::optional<::status::Status> got;
    switch (r.at) {
      case point::start: got = ::status::FromError(f.call->interceptClientStart(p)).first; break;
      case point::send: got = f.call->interceptClientSend(nullptr, p); break;
      case point::receive: {
        intercept::ReceiveCallData cd = f.receiveData();
        got = ::status::FromError(f.call->interceptClientReceive(cd, p)).first;
        break;
      }
    }
    // Presence is compared first and the values only when both exist, so a mismatch is reported
    // without reading an empty optional.
    EXPECT_EQ(got.has_value(), r.want.has_value());
    if (got.has_value() && r.want.has_value()) {
      EXPECT_TRUE(got->Equal(*r.want)) << got->String();
    }
    EXPECT_EQ(f.call->status != nullptr, r.final.has_value());
    if (f.call->status != nullptr && r.final.has_value()) {
      EXPECT_TRUE(f.call->status->Equal(*r.final)) << f.call->status->String();
    }
  }
}

}  // namespace
}  // namespace rpc::intercepttest
