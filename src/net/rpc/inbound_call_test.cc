// The inbound view of a call, finding it in contexts, and the call facts of
// the view and of the hooks.
#include "net/rpc/inbound_call.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "base/log/log_init.h"
#include "core/fake_clock.h"
#include "net/proto2/bridge/message_set.h"
#include "net/rpc/call.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/test_channel.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/registry/service_desc.h"
#include "net/rpc/stream_test_support.h"
#include "rillettest/legacy.pb.h"
#include "perftools/tracing/trace/trace.h"

namespace rpc {
namespace {


// Exercises the inbound view and callInfo on real Call objects: the tests set a call's fields
// directly, then read them back through a view, through Inbound or through the hooks' record. The
// fixture sets up logging and RPC before each test, and the death tests reuse it under another
// name. The inbound hook is state of the whole process, so a test that sets it either clears it
// again or sets it only in a death test's child process.
class InboundCallTest : public testing::Test {
 protected:
  void SetUp() override {
    logging::InitLog();
    InitRpc();
  }
};

TEST_F(InboundCallTest, FoundInTheCallsContextsOnly) {
  EXPECT_FALSE(Inbound(core::Context::Background()).second);
  EXPECT_EQ(Inbound(core::Context::Background()).first, nullptr);
  Call call = Call::ForServer(core::Context::Background());
  // Looking up through a derived context shows that the view is inherited, not just found in the
  // context that holds it.
  auto [derived, cancel] = core::WithCancel(Call::Context(&call));
  auto [view, found] = Inbound(derived);
  ASSERT_TRUE(found);
  // The cast is valid because no hook is set here, so Inbound returns the view the call's own
  // context stored.
  EXPECT_EQ(static_cast<inboundCall&>(*view).c, &call);
  cancel();
}

TEST_F(InboundCallTest, ViewOperations) {
  Call call = Call::ForServer(core::Context::Background());
  call.id = 1;
  inboundCall view(&call);
  // Two different cases give an empty name: here the call has no request header at all, below it
  // has one whose package name is not set.
  EXPECT_EQ(view.PackageName(), "");
  call.req = std::make_unique<RPC_Request>();
  call.req->set_method("Svc.Get");
  EXPECT_EQ(view.PackageName(), "");
  call.req->set_package_name("pkg");
  EXPECT_EQ(view.PackageName(), "pkg");
  // The ID is printed in hexadecimal and padded to sixteen digits, so 1 becomes fifteen zeros and
  // a one.
  EXPECT_EQ(view.String(), "rpc.InboundCall(Svc.Get, #0000000000000001, inbound)");
  EXPECT_EQ(view.ID(), (std::pair<uint64_t, bool>{1, true}));

  EXPECT_EQ(call.RespExt, nullptr);
  // Remembers the address of the set made by the first call, to prove that the second call changes
  // that same set instead of starting a new one.
  const proto2::bridge::MessageSet* first = nullptr;
  view.ModifyRespExt([&](proto2::bridge::MessageSet& set) {
    first = &set;
    set.GetReflection()->MutableUnknownFields(&set)->AddVarint(5, 1);
  });
  view.ModifyRespExt([&](proto2::bridge::MessageSet& set) {
    EXPECT_EQ(&set, first);
    // The one field counted here was added by the first call, so earlier changes survive.
    EXPECT_EQ(set.GetReflection()->GetUnknownFields(set).field_count(), 1);
  });
  EXPECT_EQ(call.RespExt.get(), first);
}

// The request's extensions a view hands out stay readable after the call is
// gone (a holder in a handler's background work); the view of the ended call
// hands out none.
TEST_F(InboundCallTest, RequestExtensionsOutliveTheCall) {
  // On the heap so that the test can end the call at a chosen moment while the view lives on. The
  // result of ForServer initialises the new object in place; make_unique would have to move it.
  auto call = std::unique_ptr<Call>(new Call(Call::ForServer(core::Context::Background())));
  call->ReqExt = std::make_unique<proto2::bridge::MessageSet>();
  // Field 5 marks the plain set and field 6 the encrypted one, so a mix-up of the two would show
  // below.
  call->ReqExt->GetReflection()->MutableUnknownFields(call->ReqExt.get())->AddVarint(5, 1);
  call->EncryptedReqExt = std::make_shared<proto2::bridge::MessageSet>();
  call->EncryptedReqExt->GetReflection()->MutableUnknownFields(call->EncryptedReqExt.get())->AddVarint(6, 2);
  inboundCall view(call.get());
  std::shared_ptr<const proto2::bridge::MessageSet> plain = view.ReqExt();
  std::shared_ptr<const proto2::bridge::MessageSet> encrypted = view.EncryptedReqExt();
  // From here on the view's `with` answers false, while the two pointers taken above keep their
  // sets alive: one owns a copy, the other shares the call's set.
  call.reset();

  ASSERT_NE(plain, nullptr);
  ASSERT_NE(encrypted, nullptr);
  EXPECT_EQ(plain->GetReflection()->GetUnknownFields(*plain).field(0).number(), 5);
  EXPECT_EQ(encrypted->GetReflection()->GetUnknownFields(*encrypted).field(0).number(), 6);
  EXPECT_EQ(view.ReqExt(), nullptr);
  EXPECT_EQ(view.EncryptedReqExt(), nullptr);
}

TEST_F(InboundCallTest, InfoOfARunningCall) {
  core::FakeClock clock;
  Call call = Call::ForServer(core::Context::Background());
  inboundCall view(&call);
  // Neither Start nor elapsed is set yet, so Info leaves the duration at zero.
  EXPECT_EQ(view.Info().Elapsed, core::Duration(0));
  call.Start = clock.Get();
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(view.Info().Elapsed, core::Duration(std::chrono::seconds(2)));
  call.elapsed = std::chrono::seconds(7);
  clock.Advance(std::chrono::seconds(2));
  // Four seconds have passed since Start, but the recorded seven are reported: Info stops
  // following the clock once `elapsed` is set.
  EXPECT_EQ(view.Info().Elapsed, core::Duration(std::chrono::seconds(7)));
}

// Each form leaves the facts the other fills at their zero value.
TEST_F(InboundCallTest, InfoAndCallInfoFillTheirOwnFacts) {
  // The values differ from field to field, so a fact copied from the wrong field fails its check.
  // Both calls get the same values, which leaves the form of the record as the reason for a fact
  // being absent.
  auto fill = [](Call& call) {
    call.Start = core::Time(std::chrono::seconds(100));
    call.elapsed = std::chrono::seconds(1);
    call.serverStart = core::Time(std::chrono::seconds(101));
    call.serverElapsed = std::chrono::seconds(2);
    call.elapsedOnSend = std::chrono::seconds(3);
    call.elapsedOnRecv = std::chrono::seconds(4);
    call.elapsedOnCloseSend = std::chrono::seconds(5);
    call.RequestLen = 10;
    call.RespLen = 20;
    call.wireInBytes = 30;
    call.wireOutBytes = 40;
    call.id = 50;
    call.span->TraceID = 60;
    call.span->ParentID = 70;
    call.streaming = true;
    call.isRequestAttempt = true;
    // Signed but not marked encrypted, for which the loop at the end expects INTEGRITY_ONLY.
    call.signed_ = true;
    call.req = std::make_unique<RPC_Request>();
    call.req->set_criticality(1);
  };
  Call client = Call::ForClient(kTestChannel, core::Context::Background());
  fill(client);
  const rpctypes::CallInfo hooks = callInfo(client);
  // The call does have a parent ID of 70 and its streaming flag set; the hooks' form leaves both
  // out, and the stream type with them.
  EXPECT_EQ(hooks.ParentRequestID, 0u);
  EXPECT_FALSE(hooks.Streaming);
  EXPECT_EQ(hooks.LegacyStreamType, legacyutil::Modern);
  EXPECT_EQ(hooks.Elapsed, core::Duration(std::chrono::seconds(1)));
  EXPECT_EQ(hooks.ServerStart, client.serverStart);
  EXPECT_EQ(hooks.ServerElapsed, core::Duration(std::chrono::seconds(2)));
  EXPECT_EQ(hooks.ElapsedOnSend, core::Duration(std::chrono::seconds(3)));
  EXPECT_EQ(hooks.ElapsedOnRecv, core::Duration(std::chrono::seconds(4)));
  EXPECT_EQ(hooks.ElapsedOnCloseSend, core::Duration(std::chrono::seconds(5)));
  EXPECT_TRUE(hooks.IsRequestAttempt);

  Call server = Call::ForServer(core::Context::Background());
  fill(server);
  const rpctypes::CallInfo handler = inboundCall(&server).Info();
  // The server call was given these values too, so zeros here mean that Info does not copy them.
  EXPECT_EQ(handler.ServerStart, core::Time{});
  EXPECT_EQ(handler.ServerElapsed, core::Duration(0));
  EXPECT_EQ(handler.ElapsedOnSend, core::Duration(0));
  EXPECT_EQ(handler.ElapsedOnRecv, core::Duration(0));
  EXPECT_EQ(handler.ElapsedOnCloseSend, core::Duration(0));
  EXPECT_FALSE(handler.IsRequestAttempt);
  EXPECT_EQ(handler.ParentRequestID, 70u);
  EXPECT_TRUE(handler.Streaming);
  // The streaming flag alone decides this, as the call has no stream object.
  EXPECT_EQ(handler.LegacyStreamType, legacyutil::Legacy);

  // These facts come from fillCommon, so both records must agree on them whichever side the call
  // is on.
  for (const rpctypes::CallInfo& info : {hooks, handler}) {
    EXPECT_EQ(info.Start, core::Time(std::chrono::seconds(100)));
    EXPECT_EQ(info.RequestLen, 10);
    EXPECT_EQ(info.RespLen, 20);
    EXPECT_EQ(info.WireInBytes, 30);
    EXPECT_EQ(info.WireOutBytes, 40);
    EXPECT_EQ(info.RequestID, 50u);
    EXPECT_EQ(info.TraceID, 60u);
    EXPECT_EQ(info.SecurityLevel, security_narv_l2::INTEGRITY_ONLY);
    EXPECT_EQ(info.Criticality, net::loadshedding::RequestQoS::SHEDDABLE_PLUS);
    EXPECT_EQ(info.Protocol, "");
  }
}

// A bidirectional stream that the application receives in the legacy result
// form reports how the result reaches it; the call's own streaming flag wins.
TEST_F(InboundCallTest, InfoOfACallWithAStream) {
  // The descriptors below keep plain pointers to these messages, so the messages are declared
  // first and outlive them.
  const rillettest::LegacyItem item;
  const rillettest::LegacyResult result;
  const rillettest::LegacyContainer container;
  StreamDesc legacyResult;
  legacyResult.LegacyStreamType = &item;
  legacyResult.LegacyResultType = &result;
  legacyResult.LegacyMixedResultType = &container;
  StreamDesc sameFinal;
  sameFinal.LegacyStreamType = &item;
  // The same message serves as stream type and result type, which is what sets this descriptor
  // apart from the one above.
  sameFinal.LegacyResultType = &item;
  sameFinal.LegacyMixedResultType = &container;
  StreamDesc modern;
  modern.LegacyStreamType = &item;
  struct Row {
    const char* name;
    bool withStream;
    const StreamDesc* sd;
    bool streaming;
    legacyutil::StreamType want;
  };
  // The first two rows reach GetStreamType. The next three each lack one thing it needs (a result
  // type, a descriptor, a stream object) and fall back to Modern. The last has them all, but its
  // streaming flag is tested earlier.
  const Row kRows[] = {
      {"stream, different final", true, &legacyResult, false, legacyutil::ExlegacyDifferentFinal},
      {"stream, same final", true, &sameFinal, false, legacyutil::ExlegacySameFinal},
      {"stream without a result type", true, &modern, false, legacyutil::Modern},
      {"stream without a descriptor", true, nullptr, false, legacyutil::Modern},
      {"no stream object", false, &legacyResult, false, legacyutil::Modern},
      {"legacy streaming call", true, &legacyResult, true, legacyutil::Legacy},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Call call = Call::ForServer(core::Context::Background());
    call.sd = row.sd;
    call.streaming = row.streaming;
    if (row.withStream) call.bidiStream = std::make_shared<streamtest::testStream>(call, true);
    EXPECT_EQ(inboundCall(&call).Info().LegacyStreamType, row.want);
  }
}

TEST_F(InboundCallTest, TracingEnabledByTheTracingBits) {
  // Bits 1 and 32768 each turn tracing on by themselves, 16384 does not, and 16384 together with 1
  // shows that an unrelated bit does not hide a tracing bit.
  const struct {
    ::trace::Mask mask;
    bool want;
  } kRows[] = {{0, false}, {1, true}, {32768, true}, {16384, false}, {16384 | 1, true}};
  for (const auto& row : kRows) {
    Call call = Call::ForServer(core::Context::Background());
    call.span->Mask = row.mask;
    EXPECT_EQ(inboundCall(&call).Info().TracingEnabled, row.want) << row.mask;
    EXPECT_EQ(callInfo(call).TracingEnabled, row.want) << row.mask;
  }
}

TEST_F(InboundCallTest, HookDecidesTheView) {
  Call call = Call::ForServer(core::Context::Background());
  Call other = Call::ForServer(core::Context::Background());
  const core::Context ctx = Call::Context(&call);
  // The hook answers with a view of another call and with false, so the checks can tell that both
  // parts of its answer reach the caller unchanged.
  contexthook::InboundHook() = [&](const core::Context&, const std::any&) {
    return std::pair<std::any, bool>(std::shared_ptr<InboundCall>(std::make_shared<inboundCall>(&other)), false);
  };
  auto [view, found] = Inbound(ctx);
  // Cleared before the first assertion: a failing ASSERT returns at once and would leave later
  // tests with a hook that refers to the dead local `other`.
  contexthook::InboundHook() = nullptr;
  EXPECT_FALSE(found);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(static_cast<inboundCall&>(*view).c, &other);
}

using InboundCallDeathTest = InboundCallTest;

TEST_F(InboundCallDeathTest, HookWithoutAView) {
  // In this style the child process starts the test program afresh and runs this test up to the
  // death statement, instead of continuing from a fork.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  Call call = Call::ForServer(core::Context::Background());
  const core::Context ctx = Call::Context(&call);
  // The hook is set inside the lambda, which only the child runs, so the parent's hook stays empty
  // and needs no clearing.
  auto findWithEmptyHook = [&] {
    contexthook::InboundHook() = [](const core::Context&, const std::any&) {
      // An empty std::any holds no view, and the `true` beside it does not help: Inbound stops the
      // process before it looks at the flag.
      return std::pair<std::any, bool>(std::any(), true);
    };
    Inbound(ctx);
  };
  EXPECT_DEATH(findWithEmptyHook(), "rpc: contexthook.InboundHook returned no InboundCall");
  // A client call is alive, so the view does reach it, and it is the call's own test of its side
  // that stops the process.
  Call client = Call::ForClient(kTestChannel, core::Context::Background());
  EXPECT_DEATH(inboundCall(&client).Signed(), "rpc: Signed only available in Server");
  EXPECT_DEATH(inboundCall(&client).LocalAddr(), "rpc: LocalAddr only available in Server");
}

}  // namespace
}  // namespace rpc
