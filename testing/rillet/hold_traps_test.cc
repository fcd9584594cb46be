// The hold-point traps: a trap fires on its own point's passes only, after
// those it skips,
// aimed from the passing thread (a pass aimed at nothing goes on to the
// next trap at its point), its act on a thread of its own, which the
// passing thread waits for up to the bound or the act's release point (where
// the act may wait for the passing thread's resume point); acts fire
// nothing; disarm ends the firing and lets the acts' captures go; what
// was installed before still runs; passes meet arms and disarms from many
// threads.
#include "testing/rillet/hold_traps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/signal.h"
#include "net/rpc/holds.h"

namespace rillet {
namespace {

using std::chrono::microseconds;

// Far longer than any act here takes: a pass that returns has seen its act end.
constexpr microseconds kLong = std::chrono::seconds(30);

void pass(std::string_view point) { rpc::holdPoint()(point); }

// A trap whose act is the same wherever it fires.
holdTraps::aim always(holdTraps::act a) {
  return [a = std::move(a)] { return a; };
}

TEST(HoldTrapsTest, FiresOnItsOwnPointsFirstPassesEachAfterItsAct) {
  holdTraps traps;
  std::atomic<int> runs{0};
  std::thread::id passer = std::this_thread::get_id();
  std::atomic<bool> onOwnThread{true};
  ASSERT_TRUE(traps.arm(
      {.point = "a point", .times = 2, .wait = kLong, .what = "count", .a = always([&] {
                                                                         runs.fetch_add(1);
                                                                         if (std::this_thread::get_id() == passer)
                                                                           onOwnThread = false;
                                                                       })}));
  pass("another point");
  EXPECT_EQ(runs.load(), 0);
  pass("a point");
  EXPECT_EQ(runs.load(), 1);  // the pass waited for its act
  pass("a point");
  EXPECT_EQ(runs.load(), 2);
  pass("a point");
  EXPECT_EQ(runs.load(), 2);  // two passes only
  EXPECT_TRUE(onOwnThread.load());
  traps.disarm();
  EXPECT_EQ(traps.describe(), "  at \"a point\": count, fired 2 time(s), waited up to 30000000 us\n");
}

TEST(HoldTrapsTest, AimedOnThePassingThreadAndAnEmptyActFiresNothing) {
  holdTraps traps;
  thread_local int mark = 0;
  std::atomic<int> seen{-1};
  std::atomic<int> runs{0};
  ASSERT_TRUE(traps.arm({.point = "a point", .times = 2, .wait = kLong, .what = "aimed", .a = [&]() -> holdTraps::act {
                           if (mark == 0) return nullptr;  // nothing to aim at: no act, no wait
                           return [&seen, &runs, m = mark] {
                             seen = m;
                             runs.fetch_add(1);
                           };
                         }}));
  pass("a point");
  EXPECT_EQ(runs.load(), 0);
  mark = 7;
  pass("a point");
  EXPECT_EQ(seen.load(), 7);
  pass("a point");  // the pass that aimed at nothing gave its turn back
  EXPECT_EQ(runs.load(), 2);
  pass("a point");
  EXPECT_EQ(runs.load(), 2);
  mark = 0;
  traps.disarm();
  EXPECT_EQ(traps.describe(), "  at \"a point\": aimed, fired 2 time(s), waited up to 30000000 us\n");
}

// Two traps at one point: the first takes each pass, and a pass it aims at
// nothing goes on to the second.
TEST(HoldTrapsTest, APassTheFirstTrapAimsAtNothingGoesOnToTheNextAtItsPoint) {
  holdTraps traps;
  thread_local bool mine = false;
  std::atomic<int> firstRuns{0};
  std::atomic<int> secondRuns{0};
  ASSERT_TRUE(traps.arm({.point = "a point", .times = 1, .wait = kLong, .what = "mine only",
                         .a = [&]() -> holdTraps::act {
                           if (!mine) return nullptr;
                           return [&firstRuns] { firstRuns.fetch_add(1); };
                         }}));
  ASSERT_TRUE(traps.arm({.point = "a point", .times = 1, .wait = kLong, .what = "any",
                         .a = always([&] { secondRuns.fetch_add(1); })}));
  pass("a point");  // not the first's: the second fires
  EXPECT_EQ(firstRuns.load(), 0);
  EXPECT_EQ(secondRuns.load(), 1);
  mine = true;
  pass("a point");  // the first's
  EXPECT_EQ(firstRuns.load(), 1);
  EXPECT_EQ(secondRuns.load(), 1);
  mine = false;
  traps.disarm();
}

TEST(HoldTrapsTest, SkippedPassesGoByBeforeTheFirstThatFires) {
  holdTraps traps;
  std::atomic<int> runs{0};
  ASSERT_TRUE(
      traps.arm({.point = "a point", .skip = 2, .times = 1, .wait = kLong, .what = "count", .a = always([&] {
                   runs.fetch_add(1);
                 })}));
  pass("a point");
  pass("a point");
  EXPECT_EQ(runs.load(), 0);
  pass("a point");
  EXPECT_EQ(runs.load(), 1);
  pass("a point");
  EXPECT_EQ(runs.load(), 1);
  traps.disarm();
}

TEST(HoldTrapsTest, PassGoesOnAtTheBoundWhileItsActStillRuns) {
  holdTraps traps;
  const core::Signal gate;
  std::atomic<bool> actEnded{false};
  ASSERT_TRUE(traps.arm({.point = "a point", .times = 1, .wait = microseconds(100), .what = "blocked", .a = always([&] {
                                                                                                         gate.Wait();
                                                                                                         actEnded =
                                                                                                             true;
                                                                                                       })}));
  pass("a point");
  EXPECT_FALSE(actEnded.load());
  gate.Close();
  traps.disarm();  // joins the act
  EXPECT_TRUE(actEnded.load());
}

TEST(HoldTrapsTest, ActPassingItsReleasePointLetsThePassingThreadGoOn) {
  holdTraps traps;
  const core::Signal gate;
  std::atomic<bool> actEnded{false};
  ASSERT_TRUE(traps.arm({.point = "a point",
                         .times = 1,
                         .wait = kLong,
                         .what = "released early",
                         .releaseAt = "release here",
                         .a = always([&] {
                           pass("not yet");
                           pass("release here");
                           gate.Wait();
                           actEnded = true;
                         })}));
  pass("a point");  // returns although the act waits for the gate
  EXPECT_FALSE(actEnded.load());
  gate.Close();
  traps.disarm();
  EXPECT_TRUE(actEnded.load());
}

// With a resume point the act, having let the passing thread go, goes on
// only once that thread passed it: what the thread did before comes first.
TEST(HoldTrapsTest, ActAtItsReleasePointWaitsForThePassingThreadsResumePoint) {
  holdTraps traps;
  std::atomic<bool> passerDone{false};
  std::atomic<bool> sawPasserDone{false};
  const core::Signal actWentOn;
  ASSERT_TRUE(traps.arm({.point = "a point",
                         .times = 1,
                         .wait = kLong,
                         .what = "hands over",
                         .releaseAt = "release here",
                         .resumeAt = "resume here",
                         .a = always([&] {
                           pass("release here");
                           sawPasserDone = passerDone.load();
                           actWentOn.Close();
                         })}));
  pass("a point");
  EXPECT_FALSE(actWentOn.Closed());
  pass("not the resume point");
  passerDone = true;
  pass("resume here");
  actWentOn.Wait();
  EXPECT_TRUE(sawPasserDone.load());
  traps.disarm();
}

TEST(HoldTrapsTest, HoldPointsPassedByAnActFireNothing) {
  holdTraps traps;
  std::atomic<int> runs{0};
  ASSERT_TRUE(
      traps.arm({.point = "a point", .times = 3, .wait = kLong, .what = "passes its own point", .a = always([&] {
                                                                                                  runs.fetch_add(1);
                                                                                                  pass("a point");
                                                                                                })}));
  pass("a point");
  EXPECT_EQ(runs.load(), 1);
  traps.disarm();
}

TEST(HoldTrapsTest, DisarmEndsFiringAndLetsTheActsCapturesGo) {
  holdTraps traps;
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  ASSERT_TRUE(
      traps.arm({.point = "a point", .times = 3, .wait = kLong, .what = "holds", .a = always([held] { ++*held; })}));
  held.reset();
  pass("a point");
  traps.disarm();
  EXPECT_TRUE(watch.expired());
  pass("a point");  // fires nothing: its act is gone
  // The next arm starts a new list, which fits kMaxTraps again.
  for (size_t i = 0; i < holdTraps::kMaxTraps; ++i) {
    EXPECT_TRUE(traps.arm(
        {.point = "point " + std::to_string(i), .times = 1, .wait = kLong, .what = "none", .a = always([] {})}));
  }
  EXPECT_FALSE(traps.arm({.point = "one too many", .times = 1, .wait = kLong, .what = "none", .a = always([] {})}));
}

TEST(HoldTrapsTest, WhatWasInstalledBeforeRunsFirstAndComesBack) {
  std::vector<std::string> seen;
  const auto before = rpc::holdPoint().ScopedReplace([&seen](std::string_view point) { seen.emplace_back(point); });
  {
    holdTraps traps;
    ASSERT_TRUE(traps.arm({.point = "a point", .times = 1, .wait = kLong, .what = "notes", .a = always([&seen] {
                                                                                             seen.emplace_back("act");
                                                                                           })}));
    pass("a point");
  }
  pass("after");
  EXPECT_EQ(seen, (std::vector<std::string>{"a point", "act", "after"}));
}

// Passes from several threads while the main thread arms and disarms: each
// arm fires at most its passes, and an act never runs after its disarm.
TEST(HoldTrapsTest, PassesMeetArmsAndDisarmsConcurrent) {
  holdTraps traps;
  std::atomic<bool> stop{false};
  std::vector<std::thread> passers;
  for (int t = 0; t < 4; ++t) {
    passers.emplace_back([&stop] {
      // A pass, then the core to whoever waits for one: on fewer cores than
      // threads the arming thread runs between passes instead of after a
      // whole time slice of them.
      while (!stop.load()) {
        pass("hot point");
        pass("cold point");
        std::this_thread::yield();
      }
    });
  }
  // A round's act that started after its disarm may still be running when
  // the round ends: every round's flag is read again once the last act ended.
  std::vector<std::shared_ptr<std::atomic<bool>>> lates;
  for (int round = 0; round < 200; ++round) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto disarmed = std::make_shared<std::atomic<bool>>(false);
    auto late = lates.emplace_back(std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(traps.arm({.point = "hot point",
                           .times = 2,
                           .wait = microseconds(50),
                           .what = "counts",
                           .a = always([runs, disarmed, late] {
                             if (disarmed->load()) late->store(true);
                             runs->fetch_add(1);
                           })}));
    std::this_thread::yield();
    traps.disarm();
    disarmed->store(true);
    EXPECT_LE(runs->load(), 2) << "round " << round;
    EXPECT_FALSE(late->load()) << "round " << round;
  }
  stop = true;
  for (std::thread& t : passers) t.join();
  traps.disarm();
  for (size_t round = 0; round < lates.size(); ++round) EXPECT_FALSE(lates[round]->load()) << "round " << round;
}

}  // namespace
}  // namespace rillet
