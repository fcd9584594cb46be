// The call's event queue and the legacy stream's message queue: order across
// storage compaction, the broken queue after clear, and a pusher thread
// beside the popper.
#include "net/rpc/call_queues.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

#include "net/rpc/wire_message.h"
#include "rillettest/echo.pb.h"

namespace rpc {
namespace {

clientEvent eventWithID(uint64_t id) {
  clientEvent e;
  e.kind = evMessage;
  e.resp.set_id(id);
  return e;
}

std::unique_ptr<google::protobuf::Message> messageWithText(uint64_t n) {
  auto m = std::make_unique<rillettest::EchoRequest>();
  m->set_text(std::to_string(n));
  return m;
}

uint64_t textOf(const std::unique_ptr<google::protobuf::Message>& m) {
  return std::stoull(static_cast<const rillettest::EchoRequest&>(*m).text());
}

// Each script pushes ('+') and pops ('-') in turn; the pops must see the
// pushes in order, however the storage was compacted in between.
const char* const kScripts[] = {
    "+-+-+-",
    "+++---",
    "++-+++-+++++----+-----",
    "+-++--+++---++++----+++++-----",
    "+++++++++-+--+---+----+---",
};

TEST(CallQueuesTest, PopOrderIsPushOrder) {
  for (const char* script : kScripts) {
    SCOPED_TRACE(script);
    eventQueue events;
    protoMessageQueue messages;
    uint64_t pushed = 0, popped = 0;
    for (const char* c = script; *c != '\0'; ++c) {
      if (*c == '+') {
        events.push(eventWithID(++pushed));
        messages.push(messageWithText(pushed));
      } else {
        EXPECT_EQ(events.pop().resp.id(), ++popped);
        EXPECT_EQ(textOf(messages.pop()), popped);
      }
    }
    EXPECT_EQ(events.unreadForTest(), pushed - popped);
  }
  // A none is an entry like any other.
  protoMessageQueue q;
  q.push(nullptr);
  q.push(messageWithText(1));
  EXPECT_EQ(q.pop(), nullptr);
  EXPECT_EQ(textOf(q.pop()), 1u);
}

// Events dropped by a cleared queue, unread or pushed after, give their frame
// records back to the pool.
TEST(EventQueueTest, ClearBreaksTheQueue) {
  eventQueue::clear(nullptr);
  internal::drainPoolsForTest();
  auto withFrame = [](uint64_t id) {
    clientEvent e = eventWithID(id);
    e.readReq.msg = msgalloc(0);
    return e;
  };
  eventQueue q;
  q.push(withFrame(1));
  q.push(withFrame(2));
  q.push(eventWithID(3));
  clientEvent first = q.pop();
  EXPECT_EQ(first.resp.id(), 1u);
  eventQueue::clear(&q);
  EXPECT_EQ(q.unreadForTest(), 0u);
  EXPECT_EQ(internal::pooledMessagesForTest(), 1u);
  // The record of the pushed event comes from the pool and goes back to it.
  q.push(withFrame(4));
  EXPECT_EQ(q.unreadForTest(), 0u);
  EXPECT_EQ(internal::pooledMessagesForTest(), 1u);
  eventQueue::clear(&q);
  EXPECT_EQ(internal::pooledMessagesForTest(), 1u);
  msgfree(first.readReq.msg);
  EXPECT_EQ(internal::pooledMessagesForTest(), 2u);
}

// One pusher thread and the popper, each waiting for the other at random
// points: every event arrives once, in order.
TEST(EventQueueTest, PusherAndPopperConcurrent) {
  constexpr uint64_t kEvents = 2000;
  eventQueue events;
  protoMessageQueue messages;
  std::latch start(2);
  std::thread pusher([&] {
    start.arrive_and_wait();
    for (uint64_t i = 1; i <= kEvents; ++i) {
      events.push(eventWithID(i));
      messages.push(messageWithText(i));
    }
    messages.push(nullptr);
  });
  start.arrive_and_wait();
  for (uint64_t i = 1; i <= kEvents; ++i) {
    ASSERT_EQ(events.pop().resp.id(), i);
    ASSERT_EQ(textOf(messages.pop()), i);
  }
  EXPECT_EQ(messages.pop(), nullptr);
  pusher.join();
  EXPECT_EQ(events.unreadForTest(), 0u);
}

}  // namespace
}  // namespace rpc
