// The key lattice, the records and their views on a fake clock, the bound on
// live buckets, and concurrent recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/log/log_init.h"
#include "core/fake_clock.h"
#include "net/rpc/rpcstats/internal.h"

namespace rpcstats {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Records calls into managers through builders for keys and single records, then reads the effect
// back through snapshots, node queries and the live-bucket count. Where the age of a call matters,
// one fake clock gives the timestamps and is moved by hand between readings. The bucket limit
// belongs to the process and not to a manager, so the tests that lower it share a fixture that
// puts it back. Expected counts are lists of ten slots: one for each status code, then the number
// of calls.
constexpr int kOK = 0;
constexpr int kDeadlineExceeded = 2;

// The peer defaults to the wildcard, the form in which a call is filed while peers are not
// tracked, so the same key serves for recording and for lookup. Passing "*" as service or method
// names a parent.
Key key(std::string service, std::string method, std::string peer = "*") {
  return {.StatType = "S", .ServiceName = std::move(service), .PeerAddress = std::move(peer),
          .Command = std::move(method), .Role = "*"};
}

// A single record, without counts. The durations are all equal, so sums and extremes are easy to
// predict: calls of 5 ms and 9 ms add up to 14 ms, with 5 and 9 as the bounds.
Stat call(int status, milliseconds elapsed) {
  Stat s;
  s.Status = status;
  s.Elapsed = s.MinElapsed = s.MaxElapsed = s.ServerElapsed = elapsed;
  s.RequestBytes = 100;
  s.ResponseBytes = 200;
  return s;
}

// The manager lists its keys in no set order, so they are sorted before being compared with a
// literal list.
std::vector<std::string> keyTexts(const Manager& m) {
  std::vector<std::string> out;
  for (const Key& k : m.Keys()) out.push_back(k.String());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ManagerTest, FirstCallMakesTheKeyAndItsAncestors) {
  core::FakeClock clock;
  Manager m;
  // Peer and role are given here but come back as "*" in the keys below. Service and method, each
  // specific or wildcard, leave 2 × 2 = 4 keys.
  m.Add({.StatType = "S", .ServiceName = "svc", .PeerAddress = "10.0.0.1:443", .Command = "Get", .Role = ""},
        call(kOK, milliseconds(5)), clock.Get());
  EXPECT_EQ(keyTexts(m), (std::vector<std::string>{"S$*$*$*$*", "S$*$*$Get$*", "S$svc$*$*$*", "S$svc$*$Get$*"}));
  EXPECT_TRUE(m.getStats(key("svc", "Get"))->hasTimeseries());
  // The ancestors hold no series, so the one call read from the service's key below can only come
  // from its descendant.
  for (const Key& k : {key("*", "*"), key("*", "Get"), key("svc", "*")}) {
    EXPECT_FALSE(m.getStats(k)->hasTimeseries()) << k.String();
  }
  EXPECT_EQ((*m.snapshot(key("svc", "*")).total.counts)[kAllCalls], 1);
}

TEST(StatTest, RecordsOfTwoCalls) {
  core::FakeClock clock;
  Manager m;
  m.Add(key("svc", "Get"), call(kOK, milliseconds(5)), clock.Get());
  m.Add(key("svc", "Get"), call(kDeadlineExceeded, milliseconds(9)), clock.Get());
  const Stat total = m.snapshot(key("svc", "Get")).total;
  // Statuses 0 and 2 fill one slot each, and the last slot counts both calls.
  EXPECT_EQ(*total.counts, (Counts{1, 0, 1, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(total.Elapsed, milliseconds(14));
  EXPECT_EQ(total.MinElapsed, milliseconds(5));
  EXPECT_EQ(total.MaxElapsed, milliseconds(9));
  EXPECT_EQ(m.getStats(key("svc", "Get"))->countAllErrors(), 1);
  EXPECT_EQ(m.getStats(key("*", "*"))->Errors(), 1);

  // A key without calls reads as an empty aggregate, its minimum still at the starting value.
  const Stat none = m.snapshot(key("other", "Get")).minute;
  EXPECT_EQ((*none.counts)[kAllCalls], 0);
  EXPECT_EQ(none.MinElapsed, nanoseconds(9'000'000'000'000'000'000));
}

TEST(StatTest, Operations) {
  Stat single = call(kDeadlineExceeded, milliseconds(5));
  Stat aggregate = newEmptyStat();
  aggregate.Add(call(kOK, milliseconds(1)));
  // The single record has no counts yet, so it is first counted as one call in slot 2. The
  // aggregate then adds its call in slot 0, and the last slot reaches 2.
  single.Add(aggregate);
  EXPECT_EQ(*single.counts, (Counts{1, 0, 1, 0, 0, 0, 0, 0, 0, 2})) << "its own call first, then the counts";

  // Copying a single record over an aggregate removes the counts and brings the status along, so 4
  // becomes 6.
  Stat copy = newEmptyStat();
  copy.Status = 4;
  copy.CopyFrom(call(6, milliseconds(2)));
  EXPECT_FALSE(copy.counts.has_value());
  EXPECT_EQ(copy.Status, 6);

  Stat half = newEmptyStat();
  half.Elapsed = nanoseconds(3);
  half.Multiply(0.5);
  EXPECT_EQ(half.Elapsed, nanoseconds(1));
  Stat negative = newEmptyStat();
  // A negative value tells truncation from rounding down: -1.5 becomes -1, not -2.
  negative.RequestBytes = -3;
  negative.Multiply(0.5);
  EXPECT_EQ(negative.RequestBytes, -1) << "truncated toward zero";
  // Every figure and every count is scaled; a single record is counted first.
  Stat each = call(kDeadlineExceeded, milliseconds(0));
  // The odd values differ from each other, so a skipped or swapped field shows in the text. At 1.5
  // they give 4.5, 7.5, 10.5, 13.5, 16.5 and 19.5, each cut to the whole number, and a count of 1
  // stays 1.
  each.Elapsed = nanoseconds(3);
  each.MinElapsed = nanoseconds(5);
  each.MaxElapsed = nanoseconds(7);
  each.ServerElapsed = nanoseconds(9);
  each.RequestBytes = 11;
  each.ResponseBytes = 13;
  each.Multiply(1.5);
  EXPECT_EQ(each.String(), "2-4-7-10-13-16-19-[0 0 1 0 0 0 0 0 0 1]");

  EXPECT_EQ(DeepCopy(nullptr), nullptr);
  // The copy has its own counts: writing 7 into it must leave the source at 1.
  std::unique_ptr<Stat> deep = DeepCopy(&aggregate);
  (*deep->counts)[0] = 7;
  EXPECT_EQ((*aggregate.counts)[0], 1);

  // Clearing turns the single record into an empty aggregate but leaves its status alone.
  Stat cleared = call(3, milliseconds(1));
  cleared.Clear();
  EXPECT_EQ(cleared.Status, 3);
  EXPECT_EQ(cleared.MinElapsed, kEmptyMinElapsed);
  EXPECT_EQ(*cleared.counts, Counts{});
}

// Only leaves record: a key that has more specific keys below it takes no
// call of its own, so its view counts each call below it once.
TEST(StatTest, OnlyLeavesRecord) {
  Manager m;
  // This call must come first, since it makes the service's key a parent. The second call is then
  // not recorded, and the views stay at 1.
  m.Add(key("svc", "Get"), call(kOK, milliseconds(1)), core::Time());
  m.Add(key("svc", "*"), call(kOK, milliseconds(1)), core::Time());
  EXPECT_EQ((*m.snapshot(key("svc", "*")).total.counts)[kAllCalls], 1);
  EXPECT_EQ((*m.snapshot(key("*", "*")).total.counts)[kAllCalls], 1);
}

// Every outcome from DEADLINE_EXCEEDED (2) to STREAM_BROKEN (8) is an error.
TEST(StatTest, ErrorsAreTheOutcomesTwoToEight) {
  for (int status = 0; status <= 8; ++status) {
    // A new manager for each status keeps earlier errors out of the count.
    Manager m;
    m.Add(key("svc", "Get"), call(status, milliseconds(1)), core::Time());
    m.Add(key("svc", "Get"), call(status, milliseconds(1)), core::Time());
    const int64_t want = status >= 2 ? 2 : 0;
    EXPECT_EQ(m.getStats(key("svc", "Get"))->countAllErrors(), want) << status;
    EXPECT_EQ(m.getStats(key("*", "*"))->Errors(), want) << status;
  }
}

TEST(StatTest, Text) {
  Stat single = call(2, milliseconds(1));
  EXPECT_EQ(single.String(), "2-1000000-1000000-1000000-1000000-100-200-[]");
  // The aggregate's own status stays 0 in the text although the call had 2; the outcome shows only
  // in the counts.
  Stat aggregate = newEmptyStat();
  aggregate.Add(single);
  EXPECT_EQ(aggregate.String(), "0-1000000-1000000-1000000-1000000-100-200-[0 0 1 0 0 0 0 0 0 1]");
}

TEST(ViewsTest, MinuteHourAndTotal) {
  core::FakeClock clock;
  Manager m;
  m.Add(key("svc", "Get"), call(kOK, milliseconds(5)), clock.Get());
  m.Add(key("svc", "Put"), call(kOK, milliseconds(5)), clock.Get());
  // Times are measured from the start, while the clock moves by differences: 30 s, then 90 s, then
  // 1 h 58 min.
  const struct {
    core::Duration after;
    int64_t minute, hour, total;
  } kSteps[] = {{seconds(30), 1, 1, 1}, {minutes(2), 0, 1, 1}, {hours(2), 0, 0, 1}};
  core::Duration at{0};
  for (const auto& step : kSteps) {
    clock.Advance(step.after - at);
    at = step.after;
    const rpcStatsSnapshot view = m.snapshot(key("svc", "Get"));
    EXPECT_EQ((*view.minute.counts)[kAllCalls], step.minute) << step.after.count();
    EXPECT_EQ((*view.hour.counts)[kAllCalls], step.hour) << step.after.count();
    EXPECT_EQ((*view.total.counts)[kAllCalls], step.total) << step.after.count();
    EXPECT_EQ((*m.snapshot(key("*", "*")).total.counts)[kAllCalls], 2 * step.total) << "the parent sums its leaves";
  }
}

TEST(ViewsTest, ReadingLeavesTheLiveBucketCount) {
  core::FakeClock clock;
  Manager m;
  m.Add(key("svc", "Get"), call(kOK, milliseconds(5)), clock.Get());
  // The first reading merges the call the series holds back; later ones at an
  // unchanged time change nothing.
  m.snapshot(key("svc", "Get"));
  const int64_t before = m.liveBuckets();
  EXPECT_GT(before, 0);
  for (int i = 0; i < 3; ++i) {
    m.snapshot(key("svc", "Get"));
    m.snapshot(key("*", "*"));
  }
  EXPECT_EQ(m.liveBuckets(), before);
}

class BoundTest : public testing::Test {
 protected:
  // Runs after a failed assertion too, so a lowered limit does not reach later tests.
  void TearDown() override { maxBuckets = kMaxBuckets; }
};

TEST_F(BoundTest, DropsTheLeastActiveSeriesFirst) {
  EXPECT_EQ(dropTarget(), 112'500);
  core::FakeClock clock;
  Manager m;
  const struct {
    std::string service;
    int calls;
  } kKeys[] = {{"busy", 5}, {"idle", 1}, {"middle", 2}};
  for (const auto& k : kKeys) {
    for (int i = 0; i < k.calls; ++i) m.Add(key(k.service, "Get"), call(kOK, milliseconds(1)), clock.Get());
    // Reading merges the call held back by the series, so the count below covers complete keys.
    m.snapshot(key(k.service, "Get"));
  }
  const int64_t perKey = m.liveBuckets() / 3;
  // The limit set next relies on the count dividing evenly by three.
  ASSERT_EQ(m.liveBuckets(), 3 * perKey);
  // The next call reaches the limit; the target (three quarters of it) lies
  // above two keys' buckets, so one series goes: the least active one.
  maxBuckets = 3 * perKey + 1;
  // With 20 buckets a key, for example, the limit is 61 and the target about 45, which the 40 of
  // two keys fit under.
  m.Add(key("middle", "Get"), call(kOK, milliseconds(1)), clock.Get());
  EXPECT_FALSE(m.getStats(key("idle", "Get"))->hasTimeseries());
  EXPECT_TRUE(m.getStats(key("busy", "Get"))->hasTimeseries());
  EXPECT_TRUE(m.getStats(key("middle", "Get"))->hasTimeseries());
  EXPECT_LT(m.liveBuckets(), dropTarget());

  // The dropped key's total stays readable and restarts with its next call.
  EXPECT_EQ((*m.snapshot(key("idle", "Get")).total.counts)[kAllCalls], 1);
  EXPECT_EQ((*m.snapshot(key("idle", "Get")).minute.counts)[kAllCalls], 0);
  // The limit is raised first so that the next call does not set off another drop.
  maxBuckets = kMaxBuckets;
  m.Add(key("idle", "Get"), call(kOK, milliseconds(1)), clock.Get());
  EXPECT_EQ((*m.snapshot(key("idle", "Get")).total.counts)[kAllCalls], 1);
  EXPECT_EQ((*m.snapshot(key("busy", "Get")).total.counts)[kAllCalls], 5);
}

TEST_F(BoundTest, ResetDropsTheCountWithTheNodes) {
  core::FakeClock clock;
  Manager m;
  m.Add(key("svc", "Get"), call(kOK, milliseconds(1)), clock.Get());
  // Taken without reading the key first, as is the count it is compared with at the end; a reading
  // in between could change the number.
  const int64_t perKey = m.liveBuckets();
  m.Reset();
  EXPECT_TRUE(m.Keys().empty());
  EXPECT_EQ(m.liveBuckets(), 0);
  // With the limit at one key's buckets plus one, recording one key again
  // after the reset stays below it: nothing is dropped.
  maxBuckets = perKey + 1;
  m.Add(key("svc", "Get"), call(kOK, milliseconds(1)), clock.Get());
  EXPECT_TRUE(m.getStats(key("svc", "Get"))->hasTimeseries());
  EXPECT_EQ(m.liveBuckets(), perKey);
}

// Neither a record nor a bucket, so both casts in the bucket's Add fail. The bodies are empty
// because the abort comes before one could be called.
class OtherKind final : public timeseries::Observable {
 public:
  void Add(const Observable&) override {}
  void Clear() override {}
  void CopyFrom(const Observable&) override {}
  void Multiply(double) override {}
};

TEST(BucketDeathTest, AnotherKindAborts) {
  // The log is brought up inside the statement, so this happens in the child process that is to
  // abort.
  EXPECT_DEATH(
      {
        logging::InitLog();
        Manager m;
        bucket b(&m);
        b.Add(OtherKind());
      },
      "rpcstats: bucket.Add given a rpcstats::\\(anonymous namespace\\)::OtherKind");
}

TEST(ConcurrencyTest, TotalsAreExact) {
  Manager m;
  constexpr int kRecorders = 4, kCalls = 200;
  {
    // The threads join when this block ends, so the totals are read after the last call is
    // recorded.
    std::vector<std::jthread> threads;
    for (int r = 0; r < kRecorders; ++r) {
      // The recorder's number is captured by value because the loop changes it while the thread
      // runs.
      threads.emplace_back([&, r] {
        for (int i = 0; i < kCalls; ++i) {
          m.Add(key("shared", "Get"), call(i % 3, milliseconds(1)), core::Now());
          m.Add(key("own" + std::to_string(r), "Get"), call(kOK, milliseconds(1)), core::Now());
        }
      });
    }
    // The readers' results are dropped; they are there to run against the recorders.
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) {
          m.snapshot(key("*", "*"));
          m.Keys();
        }
      });
    }
  }
  // Four recorders with 200 calls each make 800 on the shared key; their own keys add another 800,
  // so the parents read 1600.
  EXPECT_EQ((*m.snapshot(key("shared", "Get")).total.counts)[kAllCalls], kRecorders * kCalls);
  EXPECT_EQ((*m.snapshot(key("*", "*")).total.counts)[kAllCalls], 2 * kRecorders * kCalls);
  EXPECT_EQ((*m.snapshot(key("*", "Get")).hour.counts)[kAllCalls], 2 * kRecorders * kCalls);
}

TEST(InitTest, DefaultManagerAndStartTimes) {
  core::FakeClock clock;
  // The fake clock is in place before the component comes up, so both start times can be compared
  // exactly.
  InitRpcstats();
  EXPECT_TRUE(defaultManager().Keys().empty());
  EXPECT_EQ(startTime(), clock.Get());
  EXPECT_EQ(serverStartTime(), clock.Get());
}

}  // namespace
}  // namespace rpcstats
