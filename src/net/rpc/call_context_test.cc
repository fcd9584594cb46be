// The call's context: deadline and text form, finishing, the keys it answers
// itself, the cache of extractor and parent answers, which context a call
// hands out, and the copy of a caller's values into a call.
#include "net/rpc/call_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "base/log/log_init.h"
#include "core/context_object.h"
#include "core/fake_clock.h"
#include "core/signal.h"
#include "core/waiter_blocked.h"
#include "net/proto2/bridge/message_set.h"
#include "net/rpc/call.h"
#include "net/rpc/test_channel.h"
#include "net/rpc/inbound_call.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "perftools/tracing/trace/trace.h"
#include "stats/numora/handle.h"

namespace rpc {
namespace {


// A parent context whose values the test changes after the call's context
// asked it.
class changingParent final : public core::ContextObject {
 public:
  std::optional<core::Time> Deadline() const override { return std::nullopt; }
  core::Signal Done() const override { return done; }
  core::Error Err() const override { return {}; }
  // The pointer leads into the map and `set` assigns in place, so a reader that kept it would see
  // a later change; only a copy keeps the old answer.
  const std::any* Value(const core::ContextKeyBase& key) const override {
    std::lock_guard lock(mu);
    auto it = values.find(&key);
    return it != values.end() ? &it->second : nullptr;
  }
  void set(const core::ContextKeyBase& key, std::any value) {
    std::lock_guard lock(mu);
    values[&key] = std::move(value);
  }

 private:
  core::Signal done;
  mutable std::mutex mu;
  std::map<const core::ContextKeyBase*, std::any> values;
};

class CallContextTest : public testing::Test {
 protected:
  void SetUp() override {
    logging::InitLog();
    InitRpc();
  }
};

TEST_F(CallContextTest, DeadlineAndText) {
  core::FakeClock clock;  // 2023-11-14 22:13:20 UTC
  Call call = Call::ForServer(core::Context::Background());
  callContext& ctx = *call.ctx;
  EXPECT_EQ(ctx.Deadline(), std::nullopt);
  EXPECT_EQ(ctx.String(), "rpc.callContext(no deadline)");
  ctx.deadline = clock.Get() + std::chrono::seconds(3);
  EXPECT_EQ(ctx.Deadline(), ctx.deadline);
  EXPECT_EQ(ctx.String(), "rpc.callContext(2023-11-14 22:13:23 +0000 UTC [3s])");
  // The deadline is 3s after the start, so moving the clock 4.5s leaves 3 - 4.5 = -1.5s: the time
  // left goes negative and does not stop at zero.
  clock.Advance(std::chrono::milliseconds(4500));
  EXPECT_EQ(ctx.String(), "rpc.callContext(2023-11-14 22:13:23 +0000 UTC [-1.5s])");
  // The deadline is now 3.25s after the start and the clock stands at 4.5s, which leaves -1.25s;
  // the fraction prints as .25 with its trailing zeros cut.
  ctx.deadline += std::chrono::milliseconds(250);
  EXPECT_EQ(ctx.String(), "rpc.callContext(2023-11-14 22:13:23.25 +0000 UTC [-1.25s])");
  EXPECT_EQ(Call::Context(&call).Deadline(), ctx.deadline);
}

TEST_F(CallContextTest, FinishOnce) {
  const status::Status late = rpcstatus::New(rpcstatus::DeadlineExceeded, "late");
  const status::Status ok = rpcstatus::New(rpcstatus::OK, "");
  const status::Status broken = rpcstatus::New(rpcstatus::StreamBroken, "broken");
  struct Row {
    const char* name;
    const status::Status* st;
    const core::Error& want;
  };
  const Row kRows[] = {
      {"no status", nullptr, core::Canceled()},
      {"deadline exceeded", &late, core::DeadlineExceeded()},
      {"code 0", &ok, core::Canceled()},
      {"another code", &broken, core::Canceled()},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Call call = Call::ForServer(core::Context::Background());
    // Made before the finish, so its error can only come from the call's context ending; it is
    // read right after finish returns, so the end must have reached the child by then.
    const core::Context handed = core::WithCancel(Call::Context(&call)).first;
    EXPECT_FALSE(call.ctx->Err());
    EXPECT_FALSE(call.ctx->Done().Closed());
    call.ctx->finish(row.st);
    EXPECT_TRUE(call.ctx->Done().Closed());
    EXPECT_EQ(call.ctx->Err(), row.want);
    EXPECT_EQ(handed.Err(), row.want);
    // The second status maps to a different error than the first, so an overwrite would show: the
    // late row gets the broken one (cancelled), the others get the late one (deadline exceeded).
    call.ctx->finish(row.st == &late ? &broken : &late);
    EXPECT_EQ(call.ctx->Err(), row.want);
  }
}

TEST_F(CallContextTest, KeysAnsweredFromTheCall) {
  ::trace::Span parentSpan;
  // The parent holds a span and a handle of its own, so an answer that fell through to it would
  // show up as a wrong value.
  const core::Context parent =
      numora::NewContext(core::WithValue(core::Context::Background(), tracekey::Key(), &parentSpan),
                         numora::Handle("parent", "", "", "", "", "", nullptr));
  Call call = Call::ForServer(parent);
  const core::Context ctx = Call::Context(&call);

  trace::Span* const* span = tracekey::Key().Get(ctx);
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(*span, call.span.get());

  // With no handle on the call the answer is none, not the parent's handle. That none is not
  // cached, which is why the handle set next is found.
  EXPECT_EQ(numora::contextKey().Get(ctx), nullptr);
  call.numora = std::make_shared<numora::Handle>("own", "", "", "", "", "", nullptr);
  const numora::Handle* handle = numora::contextKey().Get(ctx);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->Originator(), "own");

  auto [view, found] = Inbound(ctx);
  ASSERT_TRUE(found);
  EXPECT_EQ(static_cast<inboundCall&>(*view).c, &call);
}

// A server call's context kept past the call (a handler's background work,
// a child call's parent): its view answers as an ended call does, the span
// it answers stays readable, extractors are no longer run, and the status
// it finished with stays.
TEST_F(CallContextTest, ContextKeptPastItsCallAnswersEnded) {
  // Static because the registry keeps the key's address after this test ends.
  static const contextkey::Key<uint64_t> idKey("test.CallID");
  registerContextExtractor(idKey, [](Call& c) { return std::any(c.id); });
  // On the heap, so the test can end the call while `ctx` and `view` remain.
  auto call = std::unique_ptr<Call>(new Call(Call::ForServer(core::Context::Background())));
  call->id = 7;
  call->span->TraceID = 99;
  const core::Context ctx = Call::Context(call.get());
  auto [view, found] = Inbound(ctx);
  ASSERT_TRUE(found);
  EXPECT_EQ(view->ID(), (std::pair<uint64_t, bool>{7, true}));
  call->ctx->finish(nullptr);
  call.reset();

  EXPECT_EQ(view->ID(), (std::pair<uint64_t, bool>{0, false}));
  EXPECT_EQ(view->Method(), "");
  EXPECT_EQ(view->Info().RequestID, 0u);
  EXPECT_EQ(view->RemoteAddr().second, false);
  view->LazyLog(nullptr, false);
  view->ModifyRespExt([](proto2::bridge::MessageSet&) { ADD_FAILURE() << "modified an ended call"; });
  trace::Span* const* span = tracekey::Key().Get(ctx);
  ASSERT_NE(span, nullptr);
  EXPECT_EQ((*span)->TraceID, 99u);
  // The key was not asked while the call lived, so nothing is cached; the extractor cannot run
  // now, and the result is none instead of 7.
  EXPECT_EQ(idKey.Get(ctx), nullptr);
  EXPECT_EQ(ctx.Err(), core::Canceled());
}

// A view in use while the call's owner frees the call: the call's end waits
// until the use is over.
TEST_F(CallContextTest, ConcurrentViewInUseHoldsTheCall) {
  auto call = std::unique_ptr<Call>(new Call(Call::ForServer(core::Context::Background())));
  auto [view, found] = Inbound(Call::Context(call.get()));
  ASSERT_TRUE(found);
  // Two signals fix the order: `parked` shows that the callback is running before the free starts,
  // and `gate` holds it there until the owner has blocked or returned.
  core::Signal parked, gate;
  std::thread handlerWork([&, view = view] {
    view->ModifyRespExt([&](proto2::bridge::MessageSet& ext) {
      parked.Close();
      gate.Wait();
      // Uses the extension set after the gate opens, so a call freed while the callback was parked
      // would be touched here after its end.
      ext.Clear();
    });
  });
  parked.Wait();
  core::WaiterBlocked ending(core::WaiterBlocked::OneTask{});
  std::thread owner([&] {
    ending.OnlyThisTask();
    call.reset();
    ending.Returned();
  });
  // Blocked in the call's end, or (without its wait) done and freed.
  ending.Await();
  gate.Close();
  owner.join();
  handlerWork.join();
  EXPECT_EQ(call, nullptr);
}

TEST_F(CallContextTest, ParentAnswersAreCachedNoneIncluded) {
  static const core::ContextKey<int> kAsked("asked first");
  static const core::ContextKey<int> kUnknown("unknown to all");
  auto parentObject = std::make_shared<changingParent>();
  parentObject->set(kAsked, 1);
  Call call = Call::ForServer(core::ContextFromObject(parentObject));
  const core::Context ctx = Call::Context(&call);
  // These first lookups fill the cache with 1 and with none; after the parent changes to 2 and 3,
  // the same two answers must come back.
  EXPECT_EQ(*kAsked.Get(ctx), 1);
  EXPECT_EQ(kUnknown.Get(ctx), nullptr);
  parentObject->set(kAsked, 2);
  parentObject->set(kUnknown, 3);
  EXPECT_EQ(*kAsked.Get(ctx), 1);
  EXPECT_EQ(kUnknown.Get(ctx), nullptr);
}

TEST_F(CallContextTest, ExtractorRunsOnceConcurrent) {
  static const core::ContextKey<std::string> kMethod("the call's method");
  // Static, so the extractor needs no capture and the counter stays valid for as long as the
  // extractor is registered.
  static std::atomic<int> runs = 0;
  registerContextExtractor(kMethod, [](Call& c) {
    runs.fetch_add(1);
    return std::any(c.Method());
  });
  // Each round makes a new call with an empty cache, which gives the two threads another chance to
  // meet in the first lookup.
  for (int round = 0; round < 50; ++round) {
    runs = 0;
    Call call = Call::ForServer(core::Context::Background());
    const core::Context ctx = Call::Context(&call);
    // Lines both threads up before they ask. Each writes its own slot of `seen`, and the slots are
    // read only after the join.
    std::latch start(2);
    std::string seen[2];
    auto ask = [&](int i) {
      start.arrive_and_wait();
      seen[i] = *kMethod.Get(ctx);
    };
    std::thread other(ask, 1);
    ask(0);
    other.join();
    EXPECT_EQ(*kMethod.Get(ctx), "");
    // Holds even when both threads miss the cache: the second waits for the exclusive lock, then
    // finds the stored answer.
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(seen[0], seen[1]);
  }
}

TEST_F(CallContextTest, WhichContextACallHandsOut) {
  static const core::ContextKey<int> kCaller("caller's value");
  const core::Context caller = core::WithValue(core::Context::Background(), kCaller, 7);

  // A client call hands out the caller's context itself, so there is no inbound view. The server
  // call below wraps the caller's context in its own and reaches 7 through the parent fallback.
  Call client = Call::ForClient(kTestChannel, caller);
  EXPECT_EQ(Call::Context(&client).node(), caller.node());
  EXPECT_FALSE(Inbound(Call::Context(&client)).second);

  Call server = Call::ForServer(caller);
  const core::Context own = Call::Context(&server);
  EXPECT_NE(own.node(), caller.node());
  EXPECT_TRUE(Inbound(own).second);
  EXPECT_EQ(*kCaller.Get(own), 7);

  const core::Context installed = core::WithValue(caller, kCaller, 8);
  // The installed context takes the place of the server call's own and becomes its parent context
  // too, so both checks expect the same node.
  server.InternalSetContext(installed);
  EXPECT_EQ(Call::Context(&server).node(), installed.node());
  EXPECT_EQ(server.parentCtx.node(), installed.node());
}

TEST_F(CallContextTest, CopyValuesIntoTheCall) {
  static const core::ContextKey<std::string> kRole("delegated role");
  static const core::ContextKey<uint64_t> kHash("scheduling hash");
  static const core::ContextKey<int> kRefused("refused value");
  registerContextInjector(kRole, [](Call& c, const std::any& v) {
    c.delegatedRole = std::any_cast<std::string>(v);
    return core::Error();
  });
  registerContextInjector(kHash, [](Call& c, const std::any& v) {
    c.schedulingHash = std::any_cast<uint64_t>(v);
    return core::Error();
  });
  // Not reached when copying from `both`, which lacks this key: an injector runs only for a key
  // the parent has a value for.
  registerContextInjector(kRefused, [](Call&, const std::any&) { return core::New("refused"); });

  const core::Context both =
      core::WithValue(core::WithValue(core::Context::Background(), kRole, std::string("admin")), kHash, uint64_t{9});
  Call call = Call::ForClient(kTestChannel, both);
  EXPECT_FALSE(copyContextValuesIntoCall(std::nullopt, call));
  EXPECT_FALSE(copyContextValuesIntoCall(both, call));
  EXPECT_EQ(call.delegatedRole, "admin");
  EXPECT_EQ(call.schedulingHash, 9u);

  Call refused = Call::ForClient(kTestChannel, both);
  // Only the error is checked: injectors run in key address order, so the role and the hash may or
  // may not have been copied before the refusal.
  EXPECT_EQ(copyContextValuesIntoCall(core::WithValue(both, kRefused, 1), refused).Message(), "refused");
}

}  // namespace
}  // namespace rpc
