// The bounded queue: offers that never wait, in order, up to the capacity;
// offers that wait until the queue takes them or a stop signal closes;
// receives that wait for an offer until their context ends; closing.
#include "core/bounded_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/fake_clock.h"
#include "core/syserror.h"
#include "core/waiter_blocked.h"

namespace core {
namespace {

TEST(BoundedQueueTest, OffersUpToTheCapacityAndReceivesInOrder) {
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{3}}) {
    BoundedQueue<int> q(capacity);
    size_t taken = 0;
    // Five offers go to each capacity and the surplus is refused without waiting: with capacity 3,
    // values 0, 1 and 2 are taken and 3 and 4 are not, so `taken` is 3.
    for (int i = 0; i < 5; ++i) taken += q.TryOffer(i) ? 1 : 0;
    EXPECT_EQ(taken, capacity);
    EXPECT_EQ(q.size(), capacity);
    for (size_t i = 0; i < capacity; ++i) EXPECT_EQ(q.TryReceive(), static_cast<int>(i)) << capacity;
    EXPECT_EQ(q.TryReceive(), std::nullopt);
    // With capacity 0 nothing can be stored and no receiver waits here, so that case is exempt.
    EXPECT_TRUE(q.TryOffer(9) || capacity == 0) << "room again after receiving";
  }
}

TEST(BoundedQueueTest, ReceiveTakesAQueuedValueOrEndsWithAnEndedContext) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryOffer(7));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Result<int> got = q.Receive(ctx);
  ASSERT_TRUE(got.ok()) << "a queued value is received even from an ended context";
  EXPECT_EQ(*got, 7);
  got = q.Receive(ctx);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), Canceled()));
  // The queue is empty again here; a waiter left registered could be handed the 8, and the
  // TryReceive below would then find nothing.
  EXPECT_TRUE(q.TryOffer(8)) << "the ended receive left no waiter behind";
  EXPECT_EQ(q.TryReceive(), 8);
}

// A receiver blocks on a queue of capacity 0; then one action ends its wait.
TEST(BoundedQueueTest, WaitingReceiveEndsByOfferCancelOrDeadlineConcurrent) {
  struct Ends {
    BoundedQueue<int>& q;
    const CancelFunc& cancel;
    FakeClock& clock;
  };
  struct Case {
    const char* name;
    std::function<void(Ends&)> end;
    // Also selects the branch of checks below: `want_err` is compared only when this is empty.
    std::optional<int> want;  // the value received, or none for an error
    Error want_err;
  };
  const Case cases[] = {
      {"offer hands the value over", [](Ends& e) { EXPECT_TRUE(e.q.TryOffer(5)); }, 5, {}},
      {"cancel", [](Ends& e) { e.cancel(); }, std::nullopt, Canceled()},
      {"deadline", [](Ends& e) { e.clock.Advance(std::chrono::seconds(10)); }, std::nullopt, DeadlineExceeded()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    BoundedQueue<int> q(0);
    EXPECT_FALSE(q.TryOffer(1)) << "no receiver waiting yet";
    auto [timed, cancel_timed] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    // The cancellable context sits under the timed one, so one `ctx` can end either way: by
    // `cancel` or by the ten-second deadline of its parent.
    auto [ctx, cancel] = WithCancel(timed);
    WaiterBlocked blocked;
    std::optional<Result<int>> got;
    std::thread receiver([&] { got.emplace(q.Receive(ctx)); });
    // The action must find the receiver already waiting: with capacity 0, an earlier TryOffer(5)
    // would be refused, nothing else would end the wait, and the join would hang.
    blocked.Await();
    Ends ends{q, cancel, clock};
    c.end(ends);
    receiver.join();
    ASSERT_TRUE(got.has_value());
    if (c.want) {
      ASSERT_TRUE(got->ok());
      EXPECT_EQ(**got, *c.want);
    } else {
      ASSERT_FALSE(got->ok());
      EXPECT_TRUE(Is(got->error(), c.want_err)) << got->error().Message();
    }
    EXPECT_FALSE(q.TryOffer(2)) << "the receiver is gone";
    cancel();
    cancel_timed();
  }
}

TEST(BoundedQueueTest, CloseDeliversWhatIsQueuedThenTheEndOfInput) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryOffer(1));
  q.Close();
  q.Close();
  // One of the two slots is still free, so this refusal comes from the closing, not from a full
  // queue.
  EXPECT_FALSE(q.TryOffer(2));
  int dropped = 3;
  EXPECT_EQ(q.Offer(dropped, {}), std::nullopt) << "a closed queue drops an offer at once";
  Result<int> got = q.Receive(Context::Background());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 1);
  got = q.Receive(Context::Background());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), EndOfInput()));
  EXPECT_EQ(q.TryReceive(), std::nullopt);
}

TEST(BoundedQueueTest, CloseWakesAWaitingReceiverConcurrent) {
  BoundedQueue<int> q(1);
  WaiterBlocked blocked;
  std::optional<Result<int>> got;
  std::thread receiver([&] { got.emplace(q.Receive(Context::Background())); });
  // If Close ran first, Receive could answer the end of input without ever blocking, and the
  // wake-up would go untested.
  blocked.Await();
  q.Close();
  receiver.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_TRUE(Is(got->error(), EndOfInput()));
}

// A sender offers to a full queue of capacity 1 (or to a queue of capacity 0
// without receiver) and waits; then one action ends its wait.
TEST(BoundedQueueTest, WaitingOfferEndsByRoomReceiverStopOrCloseConcurrent) {
  struct Case {
    const char* name;
    size_t capacity;
    // Ends the wait; answers what a receive got, -1 for none.
    std::function<int(BoundedQueue<int>&, const Signal&)> end;
    // The index in `stops` of the signal that ended the wait; none both when the value was taken
    // and when the queue closed.
    std::optional<size_t> want;  // the offer's answer
    int want_received;
  };
  const Case cases[] = {
      {"a receive makes room", 1,
       [](BoundedQueue<int>& q, const Signal&) {
         // Takes the queued 1, not the waiting sender's 2; the freed slot is what lets the offer
         // finish.
         Result<int> got = q.Receive(Context::Background());
         return got.ok() ? *got : -1;
       },
       std::nullopt, 1},
      {"a receiver arrives", 0,
       [](BoundedQueue<int>& q, const Signal&) {
         // Nothing is stored at capacity 0, so the value received is the sender's own 2.
         Result<int> got = q.Receive(Context::Background());
         return got.ok() ? *got : -1;
       },
       std::nullopt, 2},
      {"the second stop closes", 1,
       [](BoundedQueue<int>&, const Signal& stop) {
         stop.Close();
         return -1;
       },
       1, -1},
      {"the queue closes", 1,
       [](BoundedQueue<int>& q, const Signal&) {
         q.Close();
         return -1;
       },
       std::nullopt, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> q(c.capacity);
    // Fills the single slot so that the offer of 2 has to wait; at capacity 0 the lack of a
    // receiver does that.
    if (c.capacity > 0) {
      EXPECT_TRUE(q.TryOffer(1));
    }
    const Signal stops[] = {Signal(), Signal()};
    int value = 2;
    WaiterBlocked blocked;
    // The outer optional tells whether the thread stored an answer, the inner one is that answer.
    // It is read only after the join.
    std::optional<std::optional<size_t>> answer;
    std::thread sender([&] { answer.emplace(q.Offer(value, stops)); });
    blocked.Await();
    // Closing the second signal rather than the first makes the expected answer 1, which tells a
    // real index from a default 0.
    EXPECT_EQ(c.end(q, stops[1]), c.want_received);
    sender.join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.want);
    if (c.want.has_value()) {
      EXPECT_EQ(value, 2) << "a stopped offer keeps its value";
    }
  }
}

TEST(BoundedQueueTest, OfferTakenAtOnceOrStoppedBeforeWaiting) {
  BoundedQueue<int> q(1);
  int value = 5;
  EXPECT_EQ(q.Offer(value, {}), std::nullopt);
  Signal closed;
  closed.Close();
  // Copies of a signal share their state, so the second entry is already closed.
  const Signal stops[] = {Signal(), closed};
  int more = 6;
  // The 5 fills the queue, so the closed stop decides and the offer returns without waiting.
  // `more` keeps its 6 and can be offered again below.
  EXPECT_EQ(q.Offer(more, stops), 1u);
  EXPECT_EQ(q.TryReceive(), 5);
  EXPECT_EQ(q.Offer(more, stops), std::nullopt) << "room wins over a closed stop";
  EXPECT_EQ(q.TryReceive(), 6);
}

}  // namespace
}  // namespace core
