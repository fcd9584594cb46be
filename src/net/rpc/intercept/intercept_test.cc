// The hook runner on a fake clock, the hook lists and the call data.
#include "net/rpc/intercept/intercept.h"

#include <gtest/gtest.h>

#include "core/fake_clock.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "privacy/context/proto/privacy_context_delta.pb.h"
#include "privacy/context/proto/privacy_context_delta_schema.h"
#include "stats/numora/config.h"
#include "stats/numora/numora.h"

namespace intercept {
namespace {

using namespace std::chrono_literals;

// Tests the hook runner, the hook lists and the call data, with a fake clock in place of real
// waiting. Small helpers build fixed call parameters, actions with a chosen delay and a receive
// with a single hook, so a case needs to vary little more than the delay and the context. The
// delay tests compare the action returned with the one recorded in the attachment, which differ
// once the context ends first. Two receive cases replace the wait operation itself to force a
// particular ending. The list test edits the process-wide hooks and has to put them back.
Params params(core::Context ctx) { return Params(7, "pkg", "Svc", "Method", false, std::move(ctx), "dns:///svc"); }

// Each call makes a new object and ActionPtr compares by address, so the tests can tell apart two
// actions with equal contents. The default error does not affect the runner, which looks only at
// the delay.
ActionPtr action(core::Duration delay, core::Error err = core::New("injected")) {
  return std::make_shared<const Action>(std::move(err), delay);
}

// A receive whose only hook gives `a`, run under `ctx`.
struct Receive {
  SharedAttachment attachment;
  // data holds the address of this object's attachment, so a copied Receive would still record
  // into the original.
  ReceiveCallData data = NewReceiveCallData(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, numora::Handle(),
                                            nullptr, &attachment);
  ActionPtr run(const core::Context& ctx, ActionPtr a) {
    // The parameters and the one-hook list are temporaries that live until the runner returns,
    // which is long enough because it finishes the wait before returning.
    return HandClientReceive(params(ctx), &data, {[a](const Params*, ReceiveCallData*) { return a; }});
  }
};

// Gives null both for a null action and for an error that holds no status, so one ASSERT_NE rules
// out both.
const status::Status* statusOf(const ActionPtr& a) {
  return a == nullptr ? nullptr : core::As<status::Status>(a->GetError());
}

TEST(HandClient, FirstActionWinsAndEveryHookRuns) {
  core::FakeClock clock;
  SharedAttachment attachment;
  // The null slot works only because no hook here touches the request extensions; GetReqExt and
  // SetReqExt would dereference it.
  StartCallData data = NewStartCallData(nullptr, nullptr, &attachment);
  const ActionPtr first = action(0s), second = action(0s);
  int ran = 0;
  // The order null, first, second separates the possible rules: stopping at the first action would
  // leave ran at 2, and letting the last action win would return second.
  const std::vector<StartHook> hooks = {
      [&](const Params*, StartCallData*) { ++ran; return ActionPtr(); },
      [&](const Params*, StartCallData*) { ++ran; return first; },
      [&](const Params*, StartCallData*) { ++ran; return second; },
  };
  EXPECT_EQ(HandClientStart(params(core::Context::Background()), &data, hooks), first);
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(attachment.GetClientStartAction(), first);
  EXPECT_TRUE(clock.waits().empty()) << "a delay of 0 is not waited";
  // The same attachment is run again with an empty list, which chooses null and must replace the
  // action recorded above.
  EXPECT_EQ(HandClientStart(params(core::Context::Background()), &data, {}), nullptr);
  EXPECT_EQ(attachment.GetClientStartAction(), nullptr) << "each run overwrites its slot";
}

TEST(HandClient, DelaysEndWithTheTimerOrTheContext) {
  core::FakeClock clock;
  auto [cancelled, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the table is built, so the rows that use it start with a context that has
  // already ended.
  cancel();
  // A live context waits 3s at each point, which gives {3s, 3s}. A negative delay returns from
  // executeDelay before any wait, so its list is empty and the action is given even on the
  // cancelled context.
  const struct {
    const char* name;
    core::Duration delay;
    core::Context ctx;
    bool given;  // the hook's action is given
    std::vector<core::Duration> waits;  // of the start and then the send
  } cases[] = {
      {"live context", 3s, core::Context::Background(), true, {3s, 3s}},
      {"negative delay", -1s, core::Context::Background(), true, {}},
      {"negative delay, ended context", -1s, cancelled, true, {}},
      {"ended context", 3s, cancelled, false, {}},
      // The start's wait passes the deadline; the send's then ends at once.
      {"deadline during the wait", 5s, core::WithTimeout(core::Context::Background(), 2s).first, false, {5s}},
  };
  for (const auto& c : cases) {
    // A new clock for each row, so that waits() holds only the waits of this row.
    core::FakeClock fresh;
    const ActionPtr hooked = action(c.delay);
    SharedAttachment attachment;
    StartCallData start = NewStartCallData(nullptr, nullptr, &attachment);
    SendCallData send = NewSendCallData(nullptr, nullptr, 1, netqos::Class(), numora::Handle(), &attachment);
    const ActionPtr gotStart =
        HandClientStart(params(c.ctx), &start, {[&](const Params*, StartCallData*) { return hooked; }});
    const ActionPtr gotSend = HandClientSend(params(c.ctx), &send, {[&](const Params*, SendCallData*) { return hooked; }});
    EXPECT_EQ(gotStart, c.given ? hooked : nullptr) << c.name;
    EXPECT_EQ(gotSend, c.given ? hooked : nullptr) << c.name;
    // The slots hold the hook's action even in rows where the result is null, because recording
    // comes before the wait.
    EXPECT_EQ(attachment.GetClientStartAction(), hooked) << c.name;
    EXPECT_EQ(attachment.GetClientSendAction(), hooked) << c.name;
    EXPECT_EQ(fresh.waits(), c.waits) << c.name;
  }
}

TEST(HandClient, ReceiveReportsTheContextsEnd) {
  // The wait that a cancellation one second in cuts short.
  core::FakeClock clock;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  {
    // The context is still live when the hook runs; the replaced wait cancels it one second into
    // the 5s delay and returns its error. The init-capture copies cancel because a lambda could
    // not capture a structured binding directly before C++20.
    auto cut = core::WaitOp().ScopedReplace([&, cancel = cancel](const core::Context& c, core::Duration) {
      clock.Advance(1s);
      cancel();
      return c.Err();
    });
    Receive r;
    const ActionPtr hooked = action(5s);
    const ActionPtr got = r.run(ctx, hooked);
    ASSERT_NE(statusOf(got), nullptr);
    EXPECT_EQ(statusOf(got)->space(), &rpcstatus::RPCSpace());
    EXPECT_EQ(statusOf(got)->code(), rpcstatus::Canceled);
    EXPECT_EQ(statusOf(got)->msg(), "context canceled");
    EXPECT_EQ(got->GetProposeDelay(), 0s);
    // The returned action is a new one with the status, while the attachment still holds what the
    // hook asked for.
    EXPECT_EQ(r.attachment.GetClientReceiveAction(), hooked);
  }
  {
    Receive r;
    // The 2s deadline falls inside the 5s delay, so the wait ends with the deadline's error and
    // not with a cancellation.
    const ActionPtr got = r.run(core::WithTimeout(core::Context::Background(), 2s).first, action(5s));
    ASSERT_NE(statusOf(got), nullptr);
    EXPECT_EQ(statusOf(got)->code(), rpcstatus::DeadlineExceeded);
    EXPECT_EQ(statusOf(got)->msg(), "context deadline exceeded");
  }
  {
    // An error that is neither a cancellation nor a deadline reaches the runner's last branch,
    // which puts the error's text into the message.
    auto odd = core::WaitOp().ScopedReplace([](const core::Context&, core::Duration) { return core::New("odd"); });
    Receive r;
    const ActionPtr got = r.run(core::Context::Background(), action(5s));
    ASSERT_NE(statusOf(got), nullptr);
    EXPECT_EQ(statusOf(got)->code(), rpcstatus::ClientError);
    EXPECT_EQ(statusOf(got)->msg(), "unexpected Context.Err(): odd");
  }
  {
    Receive r;
    const ActionPtr hooked = action(3s);
    // When the timer fires first, the hook's own action comes back, not a rebuilt one.
    EXPECT_EQ(r.run(core::Context::Background(), hooked), hooked);
  }
}

TEST(HookLists, ProcessWideFirstOrTheListItself) {
  Interceptor& global = globalHooks();
  // The lists are shared by the whole process, so they are copied before this test changes them.
  const Interceptor saved = global;
  std::vector<int> order;
  global.ClientSend = {[&](const Params*, SendCallData*) { order.push_back(1); return ActionPtr(); }};
  Interceptor own;
  own.ClientSend = {[&](const Params*, SendCallData*) { order.push_back(2); return ActionPtr(); }};

  // Comparing addresses shows that the list is handed out itself and not as an equal copy.
  EXPECT_EQ(GetClientStart(nullptr).get(), &global.ClientStart);
  EXPECT_EQ(GetClientSend(nullptr).get(), &global.ClientSend);
  // The choice is made for each point separately: own has a send hook, yet its empty receive list
  // still gives the process-wide one.
  EXPECT_EQ(GetClientReceive(&own).get(), &global.ClientReceive) << "the channel has no receive hooks";
  const auto merged = GetClientSend(&own);
  EXPECT_NE(merged.get(), &global.ClientSend);
  SharedAttachment attachment;
  SendCallData send = NewSendCallData(nullptr, nullptr, 1, netqos::Class(), numora::Handle(), &attachment);
  HandClientSend(params(core::Context::Background()), &send, *merged);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  const ReceiveHook any = [](const Params*, ReceiveCallData*) { return ActionPtr(); };
  // Covers all 2 x 3 combinations. An interceptor with an empty list must count the same as no
  // interceptor, so with no global hook only channel 2 gives true.
  for (bool globalHas : {false, true}) {
    for (int channel = 0; channel < 3; ++channel) {  // none, empty, with a hook
      global.ClientReceive.clear();
      if (globalHas) global.ClientReceive.push_back(any);
      Interceptor ic;
      if (channel == 2) ic.ClientReceive.push_back(any);
      EXPECT_EQ(CheckClientReceive(channel == 0 ? nullptr : &ic), globalHas || channel == 2)
          << globalHas << " " << channel;
    }
  }
  // The send hook set above captures the local order by reference and must not outlive this test.
  // The checks are all EXPECT, which do not return early, so this line is reached after a failed
  // one too.
  global = saved;
}

TEST(CallData, AttachmentAttributes) {
  SharedAttachment a;
  const AttrKey one("k"), other("k");
  EXPECT_EQ(a.GetAttr(&one), nullptr);
  // The null key is dropped before the map is made, so the lookup that follows finds nothing.
  a.SetAttr(nullptr, 1);
  EXPECT_EQ(a.GetAttr(nullptr), nullptr);
  a.SetAttr(&one, 5);
  ASSERT_NE(a.GetAttr(&one), nullptr);
  // any_cast needs the exact stored type; the literal 5 was stored as an int.
  EXPECT_EQ(std::any_cast<int>(*a.GetAttr(&one)), 5);
  EXPECT_EQ(a.GetAttr(&other), nullptr) << "same text, another key";
}

TEST(CallData, RequestExtensionIsSetOnce) {
  proto2::bridge::InitMessageSet();
  // The expected error text has the extension's full name, which is looked up through descriptors,
  // so the schemas are set up first.
  privacy::context::InitPrivacyContextDeltaSchema();
  using Delta = privacy::context::PrivacyContextDeltaTraceInfo;
  MessageSetSlot slot;
  SharedAttachment attachment;
  StartCallData data = NewStartCallData(nullptr, &slot, &attachment);
  EXPECT_EQ(data.GetReqExt(), nullptr);
  Delta first;
  first.set_product_id(1);
  EXPECT_FALSE(data.SetReqExt(Delta::message_set_extension, first));
  ASSERT_NE(data.GetReqExt(), nullptr) << "the set is made in the empty slot";
  Delta second;
  second.set_product_id(2);
  // The presence check comes before the write, so the rejected value never reaches the slot and
  // product_id stays 1.
  const core::Error err = data.SetReqExt(Delta::message_set_extension, second);
  const auto* st = core::As<status::Status>(err);
  ASSERT_NE(st, nullptr);
  // This error is in the canonical space, unlike the RPC-space statuses that a receive gives when
  // its context ends.
  EXPECT_TRUE(st->IsCanonicalSpace());
  EXPECT_EQ(st->code(), status::kAlreadyExists);
  EXPECT_EQ(st->msg(),
            "intercept: setting already-present extension "
            "privacy.context.PrivacyContextDeltaTraceInfo.message_set_extension on request");
  EXPECT_EQ(slot->GetExtension(Delta::message_set_extension).product_id(), 1);
}

TEST(CallData, RemotePeerIsSetOnce) {
  SharedAttachment attachment;
  SendCallData data = NewSendCallData(nullptr, nullptr, 1, netqos::Class(), numora::Handle(), &attachment);
  EXPECT_EQ(data.GetRemotePeer(), nullptr);
  rpctypes::Peer first, second;
  // The two paths differ so that the last check can show which peer was kept.
  first.Path = "/first";
  second.Path = "/second";
  EXPECT_FALSE(data.SetRemotePeer(first));
  const core::Error err = data.SetRemotePeer(second);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "RemotePeer is already set, should only be set once");
  ASSERT_NE(data.GetRemotePeer(), nullptr);
  EXPECT_EQ(data.GetRemotePeer()->Path, "/first");
}

TEST(CallData, NumoraTagsOnlyWithAHandle) {
  numora::InitNumora();
  numora::internal::CheckTagConfiguration();  // the start-up check readies the tag patterns
  SharedAttachment attachment;
  std::string tracking;
  // Writes the pair team and red into tracking; the handle built from that buffer gives it back as
  // its one tag.
  numora::copyToBuffer("team", "red", tracking);
  const numora::Handle handle("", "caller", "m", "", tracking, "", nullptr);
  SendCallData with = NewSendCallData(nullptr, nullptr, 1, netqos::Class(), handle, &attachment);
  SendCallData without = NewSendCallData(nullptr, nullptr, 1, netqos::Class(), numora::Handle(), &attachment);
  ASSERT_TRUE(with.GetNumoraTag().has_value());
  EXPECT_EQ(*with.GetNumoraTag(), (std::vector<numora::Tag>{{"team", "red"}}));
  EXPECT_FALSE(without.GetNumoraTag().has_value());
  ReceiveCallData received = NewReceiveCallData(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, handle, nullptr,
                                                &attachment);
  // Both classes read their tags through numoraTags, so equal handles must give equal results.
  EXPECT_EQ(received.GetNumoraTag(), with.GetNumoraTag());
}

}  // namespace
}  // namespace intercept
