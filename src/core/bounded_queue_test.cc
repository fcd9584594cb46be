// The bounded queue: offers that never wait, in order, up to the capacity;
// receives that wait for an offer until their context ends.
#include "core/bounded_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/fake_clock.h"
#include "core/waiter_blocked.h"

namespace core {
namespace {

TEST(BoundedQueueTest, OffersUpToTheCapacityAndReceivesInOrder) {
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{3}}) {
    BoundedQueue<int> q(capacity);
    size_t taken = 0;
    for (int i = 0; i < 5; ++i) taken += q.TryOffer(i) ? 1 : 0;
    EXPECT_EQ(taken, capacity);
    EXPECT_EQ(q.size(), capacity);
    for (size_t i = 0; i < capacity; ++i) EXPECT_EQ(q.TryReceive(), static_cast<int>(i)) << capacity;
    EXPECT_EQ(q.TryReceive(), std::nullopt);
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
    auto [ctx, cancel] = WithCancel(timed);
    WaiterBlocked blocked;
    std::optional<Result<int>> got;
    std::thread receiver([&] { got.emplace(q.Receive(ctx)); });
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

}  // namespace
}  // namespace core
