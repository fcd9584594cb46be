// The bounded queue: offers that never wait, in order, up to the capacity.
#include "core/bounded_queue.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace core
