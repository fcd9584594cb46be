// The health value: identical values notify nobody, watches are counted, a
// full or unbuffered queue never blocks a change.
#include "net/base/health/health.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "base/log/captured_messages.h"
#include "base/log/log.h"
#include "core/context.h"
#include "util/status/status.h"

namespace health {
namespace {

// How many notifications `q` holds, emptying it.
int drain(Queue& q) {
  int n = 0;
  while (q.TryReceive()) ++n;
  return n;
}

TEST(HealthTest, FreshValueIsHealthyAndUnwatched) {
  Health h;
  EXPECT_FALSE(h.Err());
  EXPECT_FALSE(h.Active());
  h.SetHealth(core::Error());  // nothing to tell, nobody to tell it
  EXPECT_FALSE(h.Err());
}

TEST(HealthTest, OnlyChangesNotify) {
  Health h;
  auto q = std::make_shared<Queue>(8);
  auto stop = h.Watch(q);
  EXPECT_TRUE(h.Active());
  h.SetHealth(core::Error());
  EXPECT_EQ(drain(*q), 0) << "none on a healthy value";

  const core::Error down = core::New("connection refused");
  h.SetHealth(down);
  h.SetHealth(down);
  EXPECT_EQ(drain(*q), 1) << "the same error twice notifies once";
  EXPECT_EQ(h.Err(), down);

  h.SetHealth(core::New("connection refused"));
  EXPECT_EQ(drain(*q), 1) << "another error object, even of the same text, is a change";

  h.SetHealth(status::New(14, "no backend").Err());
  h.SetHealth(status::New(14, "no backend").Err());
  EXPECT_EQ(drain(*q), 1) << "two statuses of equal space, code and message are identical";
  h.SetHealth(status::New(14, "no backends").Err());
  h.SetHealth(core::Error());
  EXPECT_EQ(drain(*q), 2);
  stop();
}

TEST(HealthTest, WatchesAreCountedPerQueue) {
  logging::CapturedMessages& errors = logging::CaptureRecordsOf(logging::Severity::kError);
  errors.Take();
  Health h;
  auto q = std::make_shared<Queue>(8);
  auto first = h.Watch(q);
  auto second = h.Watch(q);
  first();
  EXPECT_TRUE(h.Active()) << "still watched once";
  h.SetHealth(core::New("down"));
  EXPECT_EQ(drain(*q), 1);
  second();
  EXPECT_FALSE(h.Active());
  h.SetHealth(core::New("down again"));
  EXPECT_EQ(drain(*q), 0) << "gone after the second stop";
  EXPECT_TRUE(errors.Take().empty());

  second();  // one stop too many
  EXPECT_EQ(errors.Take(), std::vector<std::string>{"unwatch of non-watched channel"});
  EXPECT_FALSE(h.Active()) << "a negative count is not a watch";
  h.SetHealth(core::Error());
  EXPECT_EQ(drain(*q), 1) << "the extra stop keeps the queue in the table";
}

TEST(HealthTest, AFullOrUnbufferedQueueMissesTheChange) {
  Health h;
  auto full = std::make_shared<Queue>(1);
  auto unbuffered = std::make_shared<Queue>(0);
  ASSERT_TRUE(full->TryOffer(true));
  auto stopFull = h.Watch(full);
  auto stopUnbuffered = h.Watch(unbuffered);
  const core::Error down = core::New("down");
  h.SetHealth(down);  // returns at once: nothing waits for room
  EXPECT_EQ(h.Err(), down);
  EXPECT_EQ(drain(*full), 1) << "only the notification that was there before";
  EXPECT_EQ(drain(*unbuffered), 0);
  stopFull();
  stopUnbuffered();
}

// The watcher's own thread takes each notification and reads the error while
// this thread goes on setting new ones: it reads only values that were set,
// and after its last notification the last value.
TEST(HealthTest, ConcurrentWatcherReadsFromItsOwnThreadWhileAnotherSets) {
  Health h;
  auto q = std::make_shared<Queue>(1);
  auto stop = h.Watch(q);
  const core::Error a = core::New("a"), b = core::New("b"), last = core::New("last");
  h.SetHealth(a);  // before the watcher starts: its first notification waits for it
  std::latch reading(1);
  std::vector<core::Error> seen;  // the watcher's until it is joined
  std::thread watcher([&] {
    const bool notified = q->TryReceive().has_value();
    reading.count_down();  // from here its reads race the sets below
    if (!notified) return;
    for (;;) {
      seen.push_back(h.Err());
      if (seen.back() == last) return;
      if (!q->Receive(core::Context::Background()).ok()) return;  // closed and empty
    }
  });
  reading.wait();
  // The first set stores b before this thread copies a again: a copy of the
  // error the watcher is reading would order the two threads through its
  // reference count and hide an unguarded read from the race detector.
  for (int i = 0; i < 200; ++i) h.SetHealth(i % 3 == 2 ? core::Error() : i % 2 == 0 ? b : a);
  h.SetHealth(last);
  q->Close();  // ends the wait of a watcher that is told nothing more
  watcher.join();
  ASSERT_FALSE(seen.empty()) << "the watcher was not notified";
  EXPECT_EQ(seen.back(), last) << "after its last notification the watcher reads the last value";
  for (const core::Error& e : seen) EXPECT_TRUE(!e || e == a || e == b || e == last) << e.Message();
  stop();
}

}  // namespace
}  // namespace health
