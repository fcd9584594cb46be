// The register and the purge task on a fake clock, the switch, the side's
// texts and the local label.
#include "net/base/netmon/netmon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/log/captured_messages.h"
#include "core/fake_clock.h"
#include "core/scoped_env.h"

namespace netmon {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

EntryInfo info(int port) { return {.Network = "tcp", .LocalPort = port, .RemotePort = 443, .RemoteIP = {}, .mode = Mode::kClient}; }

TEST(MapTest, ZeroStateMap) {
  core::FakeClock clock;
  Map map;
  EXPECT_TRUE(map.Active().empty());
  const auto [active, deleted] = map.Changes(core::Time{});
  EXPECT_TRUE(active.empty());
  EXPECT_TRUE(deleted.empty());
  map.Purge(clock.Get() + seconds(1000));
  EXPECT_TRUE(map.Active().empty());
}

TEST(MapTest, ActiveChangesAndPurge) {
  core::FakeClock clock;
  Map map;
  const core::Time before = clock.Get();
  clock.Advance(seconds(1));
  EntryPtr a = map.Add(info(1));
  clock.Advance(seconds(1));
  EntryPtr b = map.Add(info(2));
  clock.Advance(seconds(1));
  map.Delete(a);
  const core::Time deletedAt = clock.Get();

  EXPECT_EQ(map.Active(), std::vector<EntryPtr>{b});
  EXPECT_EQ(map.Changes(before), std::make_pair(std::vector<EntryPtr>{b}, std::vector<EntryPtr>{a}));
  // Strictly after: an entry changed at exactly `since` is left out.
  EXPECT_EQ(map.Changes(deletedAt), std::make_pair(std::vector<EntryPtr>{}, std::vector<EntryPtr>{}));

  // A second delete keeps the first time.
  clock.Advance(seconds(5));
  map.Delete(a);
  EXPECT_EQ(map.Changes(deletedAt).second, std::vector<EntryPtr>{});

  // Strictly before: kept at exactly its time, gone one nanosecond later.
  map.Purge(deletedAt);
  EXPECT_EQ(map.Changes(before).second, std::vector<EntryPtr>{a});
  map.Purge(deletedAt + nanoseconds(1));
  EXPECT_EQ(map.Changes(before).second, std::vector<EntryPtr>{});
  EXPECT_EQ(map.Active(), std::vector<EntryPtr>{b});
  // The caller still holds and reads a purged entry.
  EXPECT_EQ(a->info().LocalPort, 1);
}

// The clock stepped back between two deletions: the later one carries the
// earlier time and is purged although the entry before it stays.
TEST(MapTest, PurgeWalksTheWholeDeletedList) {
  core::FakeClock clock;
  Map map;
  EntryPtr a = map.Add(info(1));
  EntryPtr b = map.Add(info(2));
  clock.Advance(seconds(10));
  map.Delete(a);
  clock.Advance(seconds(-8));
  map.Delete(b);
  map.Purge(clock.Get() + seconds(1));
  EXPECT_EQ(map.Changes(core::Time{}).second, std::vector<EntryPtr>{a});
}

TEST(MapTest, LabelsAndLateChanges) {
  core::FakeClock clock;
  Map map;
  EntryPtr a = map.Add(info(1));
  clock.Advance(seconds(1));
  const core::Time since = clock.Get();
  clock.Advance(seconds(1));
  SetRemoteLabel(a, "/wexnet/peer");
  EXPECT_EQ(RemoteLabel(a), "/wexnet/peer");
  EXPECT_EQ(map.Changes(since).first, std::vector<EntryPtr>{}) << "a label does not change the entry's time";

  EntryPtr late = map.Add(info(2));
  clock.Advance(seconds(1));
  map.Delete(late);
  EXPECT_EQ(map.Changes(since), std::make_pair(std::vector<EntryPtr>{}, std::vector<EntryPtr>{late}));
}

TEST(MapTest, DeleteThroughAnotherMapChangesNothing) {
  core::FakeClock clock;
  logging::CapturedMessages& errors = logging::CaptureRecordsOf(logging::Severity::kError);
  errors.Take();
  Map mine, other;
  EntryPtr a = mine.Add(info(1));
  other.Delete(a);
  EXPECT_EQ(errors.Take(), std::vector<std::string>{"netmon: delete of entry from a different map"});
  EXPECT_EQ(mine.Active(), std::vector<EntryPtr>{a});
  EXPECT_TRUE(other.Active().empty());
  EXPECT_TRUE(other.Changes(core::Time{}).second.empty());
}

TEST(MapTest, MissingEntryIsAccepted) {
  Map map;
  EntryPtr none;
  map.Delete(none);
  SetRemoteLabel(none, "x");
  EXPECT_EQ(RemoteLabel(none), "");
  EXPECT_TRUE(map.Active().empty());
}

TEST(SwitchTest, OffExactlyForZero) {
  const struct {
    std::string value;
    bool want;
  } kCases[] = {{"", true},     {"1", true},   {"false", true}, {"off", true},
                {"00", true},   {"0 ", true},  {" 0", true},    {"0", false}};
  for (const auto& c : kCases) EXPECT_EQ(EnabledFor(c.value), c.want) << "\"" << c.value << "\"";
}

// With the switch off, PortMap records nothing and starts no task; another
// map still records.
void StartWithSwitchOff() {
  InitNetmon();
  if (Enabled()) std::exit(3);
  EntryPtr none = PortMap().Add(info(1));
  if (none != nullptr) std::exit(4);
  PortMap().Delete(none);
  SetRemoteLabel(none, "x");
  if (!RemoteLabel(none).empty() || !PortMap().Active().empty()) std::exit(5);
  Map own;
  if (own.Add(info(2)) == nullptr) std::exit(6);
  if (PurgeTaskStarted()) std::exit(7);
  std::exit(0);
}

TEST(SwitchDeathTest, PortMapWithTheSwitchOff) {
  core::ScopedEnv off("VELMOR_ENABLE_PORTMAPZ", "0");
  EXPECT_EXIT(StartWithSwitchOff(), testing::ExitedWithCode(0), "");
}

// With the switch on, the purge task of PortMap starts with the first entry
// deleted from it, not at start-up, not with an added entry and not with a
// deletion from another map.
void StartWithSwitchOn() {
  InitNetmon();
  if (!Enabled()) std::exit(3);
  if (PurgeTaskStarted()) std::exit(4);
  EntryPtr entry = PortMap().Add(info(1));
  if (entry == nullptr || PurgeTaskStarted()) std::exit(5);
  Map own;
  own.Delete(own.Add(info(2)));
  if (PurgeTaskStarted()) std::exit(6);
  PortMap().Delete(entry);
  if (!PurgeTaskStarted()) std::exit(7);
  std::exit(0);
}

TEST(SwitchDeathTest, PortMapPurgeStartsWithItsFirstDeletedEntry) {
  core::ScopedEnv on("VELMOR_ENABLE_PORTMAPZ", nullptr);
  EXPECT_EXIT(StartWithSwitchOn(), testing::ExitedWithCode(0), "");
}

std::vector<EntryPtr> deleted(const Map& map) { return map.Changes(core::Time{}).second; }

// Moves the clock by `d` and, when that reaches the purge task's wait, holds
// the test until the task has purged and waits again.
void advanceTo(core::FakeClock& clock, core::Time t) {
  clock.Advance(t - clock.Get());
  clock.AwaitBlocked(1);
}

// The task waits on the process's clock: nothing is purged before its first
// period ends, and each purge at a period's end removes what was deleted
// more than 120 s before, keeping what was deleted exactly 120 s before.
TEST(PurgeTaskTest, PurgesOnTheClockAndEndsWhenToldConcurrent) {
  core::FakeClock clock;
  Map map;
  EntryPtr old = map.Add(info(1));
  map.Delete(old);
  clock.Advance(seconds(1000));  // any purge removes `old`
  const core::Time t = clock.Get();
  EntryPtr a = map.Add(info(2));
  map.Delete(a);
  std::jthread task = StartPurgeTask(map);
  clock.AwaitBlocked(1);
  advanceTo(clock, t + seconds(60) - nanoseconds(1));
  EXPECT_EQ(deleted(map), (std::vector<EntryPtr>{old, a})) << "purged before its period";
  EntryPtr b = map.Add(info(3));
  map.Delete(b);                            // deleted at t+60 s - 1 ns
  advanceTo(clock, t + seconds(60));        // purges before t-60 s
  EXPECT_EQ(deleted(map), (std::vector<EntryPtr>{a, b}));
  EntryPtr c = map.Add(info(4));
  map.Delete(c);                            // deleted at t+60 s
  advanceTo(clock, t + seconds(120));       // purges before t: `a` is exactly 120 s old
  EXPECT_EQ(deleted(map), (std::vector<EntryPtr>{a, b, c}));
  advanceTo(clock, t + seconds(180));       // purges before t+60 s: `b` is 120 s + 1 ns old
  EXPECT_EQ(deleted(map), std::vector<EntryPtr>{c});
  EXPECT_EQ(clock.waits(), std::vector<core::Duration>(4, seconds(60)));
  task.request_stop();  // the blocked wait answers its cancellation
  task.join();
  EXPECT_EQ(clock.Blocked(), 0u);
  EXPECT_EQ(clock.Get(), t + seconds(180));
}

// The process map's task runs on the same clock: with the first entry
// deleted at `s`, it is kept by the purge at s+120 s and gone after the one
// at s+180 s.
void portMapPurgeOnTheClock() {
  InitNetmon();
  core::FakeClock clock;
  const core::Time s = clock.Get();
  EntryPtr first = PortMap().Add(info(1));
  PortMap().Delete(first);
  clock.AwaitBlocked(1);
  advanceTo(clock, s + seconds(120));
  if (deleted(PortMap()) != std::vector<EntryPtr>{first}) std::exit(3);
  advanceTo(clock, s + seconds(180) - nanoseconds(1));
  if (deleted(PortMap()) != std::vector<EntryPtr>{first}) std::exit(4);
  advanceTo(clock, s + seconds(180));
  if (!deleted(PortMap()).empty()) std::exit(5);
  std::exit(0);
}

TEST(PurgeTaskDeathTest, PortMapPurgesOnTheClock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  core::ScopedEnv on("VELMOR_ENABLE_PORTMAPZ", nullptr);
  EXPECT_EXIT(portMapPurgeOnTheClock(), testing::ExitedWithCode(0), "");
}

TEST(ModeTest, Texts) {
  EXPECT_EQ(String(Mode::kUnknown), "unknown");
  EXPECT_EQ(String(Mode::kClient), "client");
  EXPECT_EQ(String(Mode::kServer), "server");
  EXPECT_EQ(String(static_cast<Mode>(7)), "Mode(7)");
}

class LabelTest : public testing::Test {
 protected:
  core::ScopedEnv label_{"NETMON_LOCAL_LABEL", nullptr};
  core::ScopedEnv task_{"PELLAR_TASK_HANDLE", nullptr};
  core::ScopedEnv kelvorn_{"KELVORN_WEXNET_NAME", nullptr};
  core::Replaceable<core::Result<std::string>()>::Scoped host_ =
      HostnameOp().ScopedReplace([] { return core::Result<std::string>(std::string("Host1")); });
  core::Replaceable<core::Result<std::string>()>::Scoped user_ =
      UserNameOp().ScopedReplace([] { return core::Result<std::string>(std::string("Bob")); });
  core::Replaceable<std::string()>::Scoped arg0_ = Arg0Op().ScopedReplace([] { return "/usr/bin/Prendix"; });
};

TEST_F(LabelTest, FirstNonEmptySourceWins) {
  {
    core::ScopedEnv set("NETMON_LOCAL_LABEL", "/WEXNET/X/Y");
    core::ScopedEnv kelvorn("KELVORN_WEXNET_NAME", "/wexnet/k");
    EXPECT_EQ(computeLocalLabel(), "/WEXNET/X/Y");
  }
  {
    core::ScopedEnv kelvorn("KELVORN_WEXNET_NAME", "/wexnet/k");
    EXPECT_EQ(computeLocalLabel(), "/wexnet/k");
  }
  {
    core::ScopedEnv task("PELLAR_TASK_HANDLE", "3.myjob.alice.12345");
    core::ScopedEnv cell("PELLAR_CELL", nullptr);
    core::ScopedEnv locality("LOCKSERVICE_LOCALITY", nullptr);
    core::ScopedEnv kelvorn("KELVORN_WEXNET_NAME", "/wexnet/k");
    EXPECT_EQ(computeLocalLabel(), "/wexnet//pellar//wexnet/alice/myjob/3");
  }
}

TEST_F(LabelTest, ProcessLabelWithoutVariables) {
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(computeLocalLabel(), "/wexnet/Host1/process/Bob/Prendix/" + pid);
  auto failing = UserNameOp().ScopedReplace([] { return core::Result<std::string>(core::New("no user")); });
  EXPECT_EQ(computeLocalLabel(), "/wexnet/Host1/process/" + std::to_string(geteuid()) + "/Prendix/" + pid);
  auto empty = UserNameOp().ScopedReplace([] { return core::Result<std::string>(std::string()); });
  EXPECT_EQ(computeLocalLabel(), "/wexnet/Host1/process/" + std::to_string(geteuid()) + "/Prendix/" + pid);
}

TEST_F(LabelTest, ComputedOnceAndLowerCased) {
  std::atomic<int> calls = 0;
  auto host = HostnameOp().ScopedReplace([&] {
    ++calls;
    return core::Result<std::string>(std::string("Host1"));
  });
  std::string first, second;
  {
    std::jthread one([&] { first = LocalLabel(); });
    std::jthread two([&] { second = LocalLabel(); });
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, "/wexnet/host1/process/bob/prendix/" + std::to_string(getpid()));
  EXPECT_EQ(first, LocalLabel());
}

}  // namespace
}  // namespace netmon
