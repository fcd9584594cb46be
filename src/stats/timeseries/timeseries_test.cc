// The minute and hour series on a test clock, with a counting value.
#include "stats/timeseries/timeseries.h"

#include <gtest/gtest.h>

#include "base/log/captured_messages.h"
#include "base/log/log_init.h"

namespace timeseries {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A count that can be scaled.
class Count final : public Observable {
 public:
  explicit Count(double n = 0) : n(n) {}
  void Add(const Observable& other) override { n += static_cast<const Count&>(other).n; }
  void Clear() override { n = 0; }
  void CopyFrom(const Observable& other) override { n = static_cast<const Count&>(other).n; }
  void Multiply(double ratio) override { n *= ratio; }
  double n;
};

double N(const Observable& value) { return static_cast<const Count&>(value).n; }
double N(const std::unique_ptr<Observable>& value) { return N(*value); }

class TestClock final : public Clock {
 public:
  timeseries::Time Time() const override { return now; }
  timeseries::Time now = timeseries::Time(seconds(1'700'000'000)) + milliseconds(100);
};

struct Fixture {
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::unique_ptr<MinuteHourSeries> series =
      NewMinuteHourSeriesWithClock([] { return std::make_unique<Count>(); }, clock);
  void AddAt(double n, Time t) { series->AddWithTime(Count(n), t); }
};

// The sum of [from, to) as one range.
double Between(Fixture& f, Time from, Time to) { return N((*f.series->ComputeRange(from, to, 1))[0]); }

TEST(TimeseriesTest, PendingValueAndLevels) {
  Fixture f;
  const Time second = Time(seconds(1'700'000'000));  // the observations' second
  f.AddAt(1, second + milliseconds(100));
  f.AddAt(2, second + milliseconds(400));
  f.AddAt(4, second + milliseconds(500));  // 0.5 s before the pending time
  f.AddAt(32, second - minutes(10));       // merged at once: level 1 and the total only
  f.clock->now = second + seconds(5);
  EXPECT_EQ(Between(f, second, second + seconds(1)), 7) << "one bucket, pending merged on reading";
  EXPECT_EQ(Between(f, second - seconds(1), second), 0);
  EXPECT_EQ(N(f.series->Minute()), 7);
  EXPECT_EQ(N(f.series->Hour()), 39);
  EXPECT_EQ(N(f.series->Total()), 39);
}

TEST(TimeseriesTest, ReadingAfterQuietTimes) {
  Fixture f;
  EXPECT_EQ(N(f.series->Latest(0, 60)), 0) << "a fresh series answers an empty value";
  const Time start = f.clock->now;
  f.AddAt(1, start);
  f.AddAt(2, start - std::chrono::hours(3));  // outside every window
  f.clock->now = start + minutes(2);
  EXPECT_EQ(N(f.series->Minute()), 0);
  EXPECT_EQ(N(f.series->Hour()), 1);
  EXPECT_EQ(N(f.series->Total()), 3);

  f.clock->now = start + std::chrono::hours(2);
  EXPECT_EQ(N(f.series->Minute()), 0);
  EXPECT_EQ(N(f.series->Hour()), 0);
  EXPECT_EQ(N(f.series->Total()), 3);
  f.AddAt(4, f.clock->now);
  f.AddAt(8, f.clock->now - seconds(30));
  f.AddAt(16, f.clock->now - minutes(30));
  EXPECT_EQ(N(f.series->Minute()), 12);
  EXPECT_EQ(N(f.series->Hour()), 28);
  EXPECT_EQ(N(f.series->Total()), 31);

  f.series->Clear();
  EXPECT_EQ(N(f.series->Total()), 0);
  EXPECT_EQ(N(f.series->Hour()), 0);
}

// A bucket reused once its ring has turned starts empty: the last minute
// (hour) never holds what was added a minute (an hour) before, whether the
// ring turns one step at a time or by a longer jump.
TEST(TimeseriesTest, ABucketReusedAfterTheRingTurnsStartsEmpty) {
  struct Case {
    const char* name;
    Duration step;  // the level's bucket size
    int steps;      // how far the clock moves past the first observation, in buckets
    int level;
  };
  const Case cases[] = {
      {"second ring, one turn", seconds(1), 60, 0},
      {"second ring, one turn and a bucket", seconds(1), 61, 0},
      {"minute ring, one turn", minutes(1), 60, 1},
      {"minute ring, one turn and a bucket", minutes(1), 61, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const Time start = Time(seconds(1'700'000'040)) + milliseconds(100);  // a whole minute plus 0.1 s
    f.clock->now = start;
    f.AddAt(5, start);
    // One observation a bucket, so the ring turns bucket by bucket.
    for (int i = 1; i < c.steps; ++i) f.AddAt(0, start + std::chrono::duration_cast<Time::duration>(c.step * i));
    f.clock->now = start + std::chrono::duration_cast<Time::duration>(c.step * c.steps);
    f.AddAt(1, f.clock->now);
    EXPECT_EQ(N(f.series->Latest(c.level, 60)), 1);
    EXPECT_EQ(N(f.series->Total()), 6);
  }
}

// The last minute holds each of its 60 seconds and the last hour each of its
// 60 minutes, the current one and the oldest included, and nothing before.
TEST(TimeseriesTest, MinuteAndHourHoldSixtyBucketsEach) {
  struct Case {
    const char* name;
    Duration step;
    std::function<std::unique_ptr<Observable>(MinuteHourSeries&)> read;
  };
  const Case cases[] = {
      {"minute", seconds(1), [](MinuteHourSeries& s) { return s.Minute(); }},
      {"hour", minutes(1), [](MinuteHourSeries& s) { return s.Hour(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const Time start = Time(seconds(1'700'000'040)) + milliseconds(100);  // a whole minute plus 0.1 s
    // Buckets 0 to 61, each with 1 but for the last one before the window
    // (1000000), the oldest in it (1000) and the current one (100).
    for (int k = 0; k <= 61; ++k) {
      f.clock->now = start + std::chrono::duration_cast<Time::duration>(c.step * k);
      f.AddAt(k == 1 ? 1'000'000 : k == 2 ? 1000 : k == 61 ? 100 : 1, f.clock->now);
    }
    const double want = 1000 + 58 + 100;
    EXPECT_EQ(N(c.read(*f.series)), want);
  }
}

TEST(TimeseriesTest, Ranges) {
  const Time second = Time(seconds(1'700'000'000));
  {
    Fixture f;
    f.AddAt(10, second + milliseconds(100));
    f.AddAt(1, second + seconds(5));  // lastAdd after the bucket
    const auto halves = f.series->ComputeRange(second, second + seconds(1), 2);
    ASSERT_TRUE(halves.has_value());
    ASSERT_EQ(halves->size(), 2u);
    EXPECT_EQ(N((*halves)[0]), 5);
    EXPECT_EQ(N((*halves)[1]), 5);
  }
  {
    Fixture f;
    f.AddAt(10, second + milliseconds(100));  // the bucket is taken to end at lastAdd
    EXPECT_EQ(Between(f, second, second + milliseconds(500)), 10);
  }
  {
    Fixture f;
    f.clock->now = second;
    f.AddAt(3, second - minutes(5));
    f.AddAt(1, second);
    EXPECT_EQ(Between(f, second - seconds(30), second + seconds(1)), 1) << "level 0";
    EXPECT_EQ(Between(f, second - minutes(10), second + seconds(1)), 4) << "level 1";
    EXPECT_EQ(Between(f, second - std::chrono::hours(2), second + seconds(1)), 4) << "still level 1";
  }
}

TEST(TimeseriesTest, BadRangesAndCounts) {
  logging::InitLog();
  auto* errors = new logging::CapturedMessages(
      [](const logging::Meta& meta, std::string_view) { return meta.severity == logging::Severity::kError; });
  logging::RegisterTextSink(*errors);
  Fixture f;
  const Time t = f.clock->now;
  EXPECT_FALSE(f.series->ComputeRange(t + seconds(1), t, 1).has_value());
  const std::vector<std::string> reversed = errors->Take();
  ASSERT_EQ(reversed.size(), 1u);
  EXPECT_TRUE(reversed[0].starts_with("start > finish, ")) << reversed[0];
  EXPECT_NE(reversed[0].find(":21.1 "), std::string::npos) << reversed[0];
  EXPECT_FALSE(f.series->ComputeRange(t, t, -1).has_value());
  EXPECT_EQ(errors->Take(), std::vector<std::string>{"num < 0, -1"});
  const auto none = f.series->ComputeRange(t, t + seconds(1), 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  f.AddAt(1, t);
  EXPECT_EQ(N(f.series->Range(t + seconds(1), t)), 0);
  EXPECT_EQ(N(f.series->Recent(seconds(-1))), 0);
  EXPECT_EQ(N(f.series->Recent(seconds(10))), 1);
  errors->Take();
}

}  // namespace
}  // namespace timeseries
