// Done signals of contexts, actions run at their end, and contexts made by an
// object.
#include "core/context_done.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context_object.h"
#include "core/fake_clock.h"

namespace core {
namespace {

using std::chrono::seconds;

TEST(ContextDoneTest, SignalClosesOnCancelOrDeadline) {
  static const ContextKey<int> kBetween("a value node between deadline and child");
  FakeClock clock;
  auto [deadline_ctx, cancel_deadline] = WithTimeout(Context::Background(), seconds(10));
  auto [child, cancel_child] = WithCancel(WithValue(deadline_ctx, kBetween, 1));
  auto [later, cancel_later] = WithTimeout(deadline_ctx, seconds(60));
  Signal deadline_done = DoneSignal(deadline_ctx);
  Signal child_done = DoneSignal(child);
  Signal later_done = DoneSignal(later);
  clock.Advance(seconds(9));
  EXPECT_FALSE(deadline_done.Closed());
  EXPECT_FALSE(child_done.Closed());
  clock.Advance(seconds(1));
  EXPECT_TRUE(deadline_done.Closed());
  EXPECT_TRUE(child_done.Closed());  // ended by its ancestor's deadline
  EXPECT_TRUE(later_done.Closed());
  EXPECT_TRUE(Is(child.Err(), DeadlineExceeded()));
  EXPECT_TRUE(Is(later.Err(), DeadlineExceeded()));

  // Cancelled: closed at once. Asked after the end: closed when made.
  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal done = DoneSignal(ctx);
  cancel();
  EXPECT_TRUE(done.Closed());
  EXPECT_TRUE(DoneSignal(ctx).Closed());
  auto [passed, cancel_passed] = WithDeadline(Context::Background(), Now() - seconds(1));
  EXPECT_TRUE(DoneSignal(passed).Closed());

  // Never ending, or cut off from the ending parent.
  EXPECT_FALSE(DoneSignal(Context::Background()).Closed());
  EXPECT_FALSE(DoneSignal(WithoutCancel(ctx)).Closed());
  cancel_deadline();
  cancel_child();
  cancel_later();
  cancel_passed();
}

// A deadline context nobody asks for a done signal starts no timer: it still
// ends by its deadline, as its error shows.
TEST(ContextDoneTest, DeadlineWithoutWaitersStillEnds) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(3));
  clock.Advance(seconds(3));
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  EXPECT_TRUE(DoneSignal(ctx).Closed());
  cancel();
}

TEST(ContextDoneTest, AfterDoneRunsOnceAndCanBeUnregistered) {
  FakeClock clock;
  std::vector<std::string> log;
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [deadline_ctx, cancel_deadline] = WithTimeout(Context::Background(), seconds(5));

  auto stop_parent = AfterDone(parent, [&] { log.push_back("parent"); });
  auto stop_child = AfterDone(child, [&] { log.push_back("child"); });
  auto stop_unwanted = AfterDone(parent, [&] { log.push_back("unwanted"); });
  auto stop_deadline = AfterDone(deadline_ctx, [&] { log.push_back("deadline"); });
  EXPECT_EQ(PendingAfterDone(deadline_ctx), 1u);
  auto stop_never = AfterDone(Context::Background(), [&] { log.push_back("never"); });
  // What each context holds: its own actions, not its children's.
  static const ContextKey<int> key("a value node above the parent's signal");
  EXPECT_EQ(PendingAfterDone(parent), 2u);
  EXPECT_EQ(PendingAfterDone(child), 1u);
  EXPECT_EQ(PendingAfterDone(WithValue(parent, key, 1)), 2u);  // the parent's signal
  EXPECT_EQ(PendingAfterDone(Context::Background()), 0u);

  EXPECT_TRUE(stop_unwanted());  // prevented
  EXPECT_EQ(PendingAfterDone(parent), 1u);
  cancel_child();
  EXPECT_EQ(log, (std::vector<std::string>{"child"}));  // a child's cancel does not reach its parent
  cancel_parent();
  cancel_parent();
  EXPECT_EQ(log, (std::vector<std::string>{"child", "parent"}));
  EXPECT_FALSE(stop_parent());  // it ran
  EXPECT_FALSE(stop_child());
  EXPECT_EQ(PendingAfterDone(parent), 0u);
  EXPECT_EQ(PendingAfterDone(child), 0u);

  clock.Advance(seconds(5));
  EXPECT_EQ(log.back(), "deadline");
  EXPECT_EQ(PendingAfterDone(deadline_ctx), 0u);
  EXPECT_FALSE(stop_deadline());
  EXPECT_TRUE(stop_never());

  // On a context that already ended: at once, on the caller.
  std::thread::id ran_on;
  auto stop_late = AfterDone(parent, [&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(stop_late());
  EXPECT_EQ(log.size(), 3u);
  cancel_deadline();
}

// The shape of a call context: its own keys, a parent for the rest, a done
// signal closed by finishing it.
class TestCallContext : public ContextObject {
 public:
  TestCallContext(Context parent, std::optional<Time> deadline) : parent_(std::move(parent)), deadline_(deadline) {}

  void Set(const ContextKeyBase& key, std::any value) { own_[&key] = std::move(value); }
  void Finish(Error why) {
    {
      std::lock_guard lock(mu_);
      err_ = std::move(why);
    }
    done_.Close();
  }

  std::optional<Time> Deadline() const override { return deadline_; }
  Signal Done() const override { return done_; }
  Error Err() const override {
    std::lock_guard lock(mu_);
    return err_;
  }
  const std::any* Value(const ContextKeyBase& key) const override {
    auto it = own_.find(&key);
    return it != own_.end() ? &it->second : parent_.Value(key);
  }

 private:
  Context parent_;
  std::optional<Time> deadline_;
  std::map<const ContextKeyBase*, std::any> own_;
  Signal done_;
  mutable std::mutex mu_;
  Error err_;
};

TEST(ContextObjectTest, ValuesDeadlineAndEndComeFromTheObject) {
  FakeClock clock;
  static const ContextKey<std::string> kOwn("answered by the object");
  static const ContextKey<std::string> kInherited("answered by the object's parent");
  static const ContextKey<std::string> kAbove("stored above the object's context");
  const Time deadline = Now() + seconds(30);
  auto object = std::make_shared<TestCallContext>(
      WithValue(Context::Background(), kInherited, std::string("from parent")), deadline);
  object->Set(kOwn, std::string("own"));
  Context ctx = ContextFromObject(object);
  Context valued = WithValue(ctx, kAbove, std::string("above"));
  auto [child, cancel_child] = WithCancel(valued);
  auto [sooner, cancel_sooner] = WithTimeout(child, seconds(10));

  ASSERT_NE(kOwn.Get(child), nullptr);
  EXPECT_EQ(*kOwn.Get(child), "own");
  ASSERT_NE(kInherited.Get(child), nullptr);
  EXPECT_EQ(*kInherited.Get(child), "from parent");
  EXPECT_EQ(*kAbove.Get(child), "above");
  EXPECT_EQ(kAbove.Get(ctx), nullptr);
  EXPECT_EQ(child.Deadline(), deadline);
  EXPECT_EQ(sooner.Deadline(), Now() + seconds(10));

  // Past the object's deadline the object decides; our own deadline ends ours.
  Signal sooner_done = DoneSignal(sooner);
  clock.Advance(seconds(31));
  EXPECT_TRUE(sooner_done.Closed());
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(child.Err());

  std::vector<std::string> log;
  auto stop = AfterDone(valued, [&] { log.push_back("valued"); });
  EXPECT_FALSE(DoneSignal(child).Closed());
  object->Finish(Canceled());
  EXPECT_TRUE(DoneSignal(ctx).Closed());
  EXPECT_TRUE(DoneSignal(child).Closed());
  EXPECT_TRUE(Is(child.Err(), Canceled()));
  EXPECT_TRUE(Is(valued.Err(), Canceled()));
  EXPECT_EQ(log, (std::vector<std::string>{"valued"}));
  // Derived after the end: ended from the start.
  auto [late, cancel_late] = WithCancel(ctx);
  EXPECT_TRUE(Is(late.Err(), Canceled()));
  EXPECT_FALSE(WithoutCancel(ctx).Err());
  cancel_child();
  cancel_sooner();
  cancel_late();
}

}  // namespace
}  // namespace core
