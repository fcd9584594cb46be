// Which calls Sometimes runs, by rule.
#include "util/rate/sometimes.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "core/fake_clock.h"

namespace rate {
namespace {

using std::chrono::seconds;

// The 1-based numbers of the calls that ran, out of `calls`, with the clock
// advanced by `step` before each call.
std::vector<int> RunsOf(Sometimes& s, int calls, core::Duration step = {}) {
  core::FakeClock clock;
  std::vector<int> ran;
  for (int i = 1; i <= calls; ++i) {
    clock.Advance(step);
    s.Do([&] { ran.push_back(i); });
  }
  return ran;
}

TEST(SometimesTest, Rules) {
  struct Case {
    const char* name;
    Sometimes::Rules rules;
    int calls;
    core::Duration step;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"zero runs once", {}, 5, {}, {1}},
      {"first 3", {.First = 3}, 6, {}, {1, 2, 3}},
      {"every 10", {.Every = 10}, 25, {}, {1, 11, 21}},
      {"first and every", {.First = 2, .Every = 4}, 9, {}, {1, 2, 5, 9}},
      // Calls every 20 s with a one-minute interval: the first, then the
      // first at least 60 s after the previous run.
      {"interval", {.Interval = std::chrono::minutes(1)}, 8, seconds(20), {1, 4, 7}},
      // The first two run by count; the interval then counts from the second.
      {"first and interval", {.First = 2, .Interval = std::chrono::minutes(1)}, 9, seconds(20), {1, 2, 5, 8}},
      {"every and interval", {.Every = 4, .Interval = std::chrono::minutes(1)}, 9, seconds(20), {1, 4, 5, 8, 9}},
  };
  for (const Case& c : cases) {
    Sometimes s(c.rules);
    EXPECT_EQ(RunsOf(s, c.calls, c.step), c.want) << c.name;
  }
}

TEST(SometimesTest, IntervalCountsFromTheLastRunNotTheLastCall) {
  core::FakeClock clock;
  Sometimes s({.Interval = seconds(10)});
  int runs = 0;
  s.Do([&] { ++runs; });
  clock.Advance(seconds(9));
  s.Do([&] { ++runs; });
  clock.Advance(seconds(1));
  s.Do([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace rate
