// The delivery task of a legacy stream: messages reach the caller's queue in
// order until the none that ends the stream, a caller that stops reading
// leaves the delivery to its context or the call's deadline, and the
// channel's close cuts only an answer that had not come whole.
#include "net/rpc/legacy_delivery.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/log/log_init.h"
#include "core/context_object.h"
#include "core/fake_clock.h"
#include "core/format.h"
#include "core/replaceable.h"
#include "core/signal.h"
#include "core/waiter_blocked.h"
#include "net/rpc/call_queues.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/rpc_init.h"
#include "rillettest/echo.pb.h"
#include "util/status/classify.h"
#include "util/status/status.h"

namespace rpc {
namespace {

std::unique_ptr<google::protobuf::Message> streamedChunk(const std::string& data) {
  auto m = std::make_unique<rillettest::Chunk>();
  m->set_data(data);
  return m;
}

std::string streamedData(const std::unique_ptr<google::protobuf::Message>& m) {
  return static_cast<const rillettest::Chunk&>(*m).data();
}

// "code message" of the status an error carries; "none" for none.
std::string deliveryOutcome(const core::Error& err) {
  if (!err) return "none";
  auto [st, ok] = ::status::FromError(err);
  if (!st.has_value()) return "plain " + err.Message();
  return core::Sprintf("%d %s", st->code(), st->msg());
}

// A context that ended for a reason of its own.
class endedForOtherReason final : public core::ContextObject {
 public:
  endedForOtherReason() { done_.Close(); }
  std::optional<core::Time> Deadline() const override { return std::nullopt; }
  core::Signal Done() const override { return done_; }
  core::Error Err() const override { return core::New("stopped by the test"); }
  const std::any* Value(const core::ContextKeyBase&) const override { return nullptr; }

 private:
  core::Signal done_;
};

// The driver's verdict once its wait ended with an error: a close cuts the
// delivery at once.
answerVerdict cutAnswer() {
  answerVerdict v;
  v.cut.Close();
  return v;
}

// Everything the caller's queue holds, in order.
std::string drained(LegacyStreamQueue& q) {
  std::string got;
  while (std::optional<std::unique_ptr<google::protobuf::Message>> m = q.TryReceive()) got += streamedData(*m);
  return got;
}

// Counts the waits of a delivery (the test's own thread waits on no signal)
// and holds the test until the delivery blocked for the n-th time, or
// returned.
class deliveryWaits {
 public:
  void returned() {
    std::lock_guard held(mu_);
    returned_ = true;
    cv_.notify_all();
  }
  void await(int n) {
    std::unique_lock held(mu_);
    cv_.wait(held, [&] { return returned_ || blocks_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int blocks_ = 0;         // under mu_
  bool returned_ = false;  // under mu_
  core::Replaceable<void()>::Scoped guard_{core::SignalWaitsProbe(), [this] {
                                             std::lock_guard held(mu_);
                                             ++blocks_;
                                             cv_.notify_all();
                                           }};
};

class LegacyDeliveryTest : public testing::Test {
 protected:
  void SetUp() override {
    logging::InitLog();
    InitRpc();
  }
};

TEST_F(LegacyDeliveryTest, DeliversInOrderUntilTheEndConcurrent) {
  protoMessageQueue s;
  LegacyStreamQueue q(0);
  for (const char* data : {"a", "b", "c"}) s.push(streamedChunk(data));
  s.push(nullptr);
  core::Error result;
  std::thread task([&] {
    result = streamSender(core::Context::Background(), core::Signal(), core::Time{}, core::Signal(), answerVerdict(), q, s);
  });
  std::string got;
  for (int i = 0; i < 3; ++i) {
    core::Result<std::unique_ptr<google::protobuf::Message>> m = q.Receive(core::Context::Background());
    ASSERT_TRUE(m.ok());
    got += streamedData(*m);
  }
  task.join();
  EXPECT_EQ(got, "abc");
  EXPECT_FALSE(result) << result.Message();
  EXPECT_EQ(q.TryReceive(), std::nullopt);
}

// The caller reads nothing: the first message fills its queue, the second
// waits until one of the ends comes (the answer was cut, so the channel's
// close is one). The call's deadline is 2 s in: a cancel after it ends the
// delivery as the deadline does, whether or not its signal closed first.
TEST_F(LegacyDeliveryTest, StalledCallerEndsByContextDeadlineOrChannelCloseConcurrent) {
  struct Ends {
    core::FakeClock& clock;
    const core::CancelFunc& cancel;
    const core::Signal& deadline;
    const core::Signal& channelCloses;
  };
  const struct {
    const char* name;
    std::function<void(Ends&)> end;
    const char* want;
    bool processStatus;  // the process's deadlineExceeded itself
  } kCases[] = {
      {"parent cancelled", [](Ends& e) { e.cancel(); }, "6 context canceled", false},
      {"parent's deadline", [](Ends& e) { e.clock.Advance(std::chrono::seconds(5)); },
       "4 context deadline exceeded", false},
      {"call's deadline signal", [](Ends& e) { e.deadline.Close(); }, "4 ", true},
      {"channel's close", [](Ends& e) { e.channelCloses.Close(); }, "5 RPC Client is closing", false},
      {"parent cancelled after the call's deadline, before its signal",
       [](Ends& e) {
         e.clock.Advance(std::chrono::seconds(3));
         e.cancel();
       },
       "4 ", true},
      {"parent cancelled after the call's deadline and its signal",
       [](Ends& e) {
         e.clock.Advance(std::chrono::seconds(3));
         e.deadline.Close();
         e.cancel();
       },
       "4 ", true},
      {"parent cancelled before the call's deadline, its signal after",
       [](Ends& e) {
         e.cancel();
         e.clock.Advance(std::chrono::seconds(3));
         e.deadline.Close();
       },
       "6 context canceled", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    core::FakeClock clock;
    const core::Time deadlineAt = clock.Get() + std::chrono::seconds(2);
    auto [timed, cancelTimed] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
    auto [ctx, cancel] = core::WithCancel(timed);
    const core::Signal deadline, channelCloses;
    protoMessageQueue s;
    LegacyStreamQueue q(1);
    s.push(streamedChunk("a"));
    s.push(streamedChunk("b"));
    core::WaiterBlocked blocked;
    core::Error result;
    std::thread task([&] { result = streamSender(ctx, deadline, deadlineAt, channelCloses, cutAnswer(), q, s); });
    blocked.Await();
    Ends ends{clock, cancel, deadline, channelCloses};
    c.end(ends);
    task.join();
    EXPECT_EQ(deliveryOutcome(result), c.want);
    EXPECT_EQ(result == deadlineExceeded(), c.processStatus);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(streamedData(*q.TryReceive()), "a");
    cancel();
    cancelTimed();
  }
}

// The whole answer waits in the stream queue; the caller's queue has room for
// one message, and the caller reads nothing until the verdict. The channel's
// close begins before the delivery starts or while it waits for the caller;
// the driver's verdict comes only once the delivery waits after the close,
// as when the close beats the handling of a final response already queued.
// A complete answer then reaches the caller in full, however slowly it
// reads; a cut one ends at once, with no reader, the caller's queue keeping
// its first message; the wait for a verdict still ends with the context or
// the call's deadline.
TEST_F(LegacyDeliveryTest, ChannelCloseCutsOnlyAnAnswerNotYetCompleteConcurrent) {
  struct Then {
    const answerVerdict& verdict;
    const core::CancelFunc& cancel;
    const core::Signal& deadline;
  };
  const struct {
    const char* name;
    bool closedBefore;  // else closed while the delivery waits for the caller
    std::function<void(Then&)> then;
    bool deliveredInFull;  // the delivery goes on until the caller read
    const char* want;
  } kCases[] = {
      {"complete, closed before", true, [](Then& t) { t.verdict.complete.Close(); }, true, "none"},
      {"complete, closed during", false, [](Then& t) { t.verdict.complete.Close(); }, true, "none"},
      {"cut, closed before", true, [](Then& t) { t.verdict.cut.Close(); }, false, "5 RPC Client is closing"},
      {"cut, closed during", false, [](Then& t) { t.verdict.cut.Close(); }, false, "5 RPC Client is closing"},
      {"no verdict, the context cancelled", false, [](Then& t) { t.cancel(); }, false, "6 context canceled"},
      {"no verdict, the call's deadline", false, [](Then& t) { t.deadline.Close(); }, false, "4 "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    const core::Signal deadline, channelCloses;
    const answerVerdict verdict;
    protoMessageQueue s;
    LegacyStreamQueue q(1);
    s.push(streamedChunk("a"));
    s.push(streamedChunk("b"));
    s.push(nullptr);
    if (c.closedBefore) channelCloses.Close();
    deliveryWaits waits;
    core::Error result;
    std::thread task([&] {
      result = streamSender(ctx, deadline, core::Time{}, channelCloses, verdict, q, s);
      waits.returned();
    });
    if (!c.closedBefore) {
      waits.await(1);  // offering "b" to the full queue
      channelCloses.Close();
    }
    waits.await(c.closedBefore ? 1 : 2);  // the close seen
    Then then{verdict, cancel, deadline};
    c.then(then);
    std::string got;
    if (c.deliveredInFull) got = drained(q);  // the slow reader's first read
    task.join();
    got += drained(q);
    EXPECT_EQ(deliveryOutcome(result), c.want);
    EXPECT_EQ(got, c.deliveredInFull ? "ab" : "a");
    cancel();
  }
}

TEST_F(LegacyDeliveryTest, ContextEndedForAnotherReason) {
  protoMessageQueue s;
  LegacyStreamQueue q(0);
  s.push(streamedChunk("a"));
  const core::Context ended = core::ContextFromObject(std::make_shared<endedForOtherReason>());
  EXPECT_EQ(deliveryOutcome(streamSender(ended, core::Signal(), core::Time{}, core::Signal(), answerVerdict(), q, s)),
            "2 unexpected Context.Err(): stopped by the test");
}

}  // namespace
}  // namespace rpc
