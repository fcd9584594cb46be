/*
 * Checks the duration formatter and parser against fixed tables, then against each other. The
 * tables pin exact texts, nanosecond counts and error messages, including both ends of the int64_t
 * range. The last test feeds formatted text back to the parser, so a change to either side that
 * the other does not follow shows up there.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace core {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationTest, Text) {
  struct Case { Duration d; const char* want; };
  // The rows cover each choice of unit, dropped trailing zeros, zero minutes and seconds kept
  // after hours, and the minimum, whose magnitude exceeds the maximum by one.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(42), "42ns"},
      {microseconds(100), "100\xC2\xB5s"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(1500), "1.5s"},
      {minutes(90), "1h30m0s"},
      {minutes(2) + seconds(30), "2m30s"},
      {hours(1), "1h0m0s"},
      {-minutes(90), "-1h30m0s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(DurationTest, Parse) {
  struct Case { const char* text; int64_t want_ns; };
  // The two non-ASCII rows spell the micro prefix as U+00B5 and as U+03BC; both mean 1000 ns. A
  // point needs digits on just one side.
  const Case cases[] = {
      {"0", 0}, {"300ms", 300'000'000}, {"-1.5h", -5'400'000'000'000}, {"2h45m", 9'900'000'000'000},
      {"1us", 1000}, {"1\xC2\xB5s", 1000}, {"1\xCE\xBCs", 1000}, {"+5s", 5'000'000'000},
      {".5s", 500'000'000}, {"1.s", 1'000'000'000}, {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want_ns) << c.text;
  }
}

TEST(DurationTest, ParseErrors) {
  struct Case { const char* text; const char* want; };
  // The two overflow rows fail at different steps: the nanosecond count passes the digit loop and
  // is refused for lacking a minus sign, the hours fail before the multiplication. Messages quote
  // the whole input, sign included.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"1\xc3\xa9", "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(DurationTest, EveryTextParsesBack) {
  // The values sit near unit changes: 999 stays in ns, 1001 becomes "1.001" microseconds, and
  // 3'600'000'000'001 becomes "1h0m0.000000001s". Formatted fractions go no finer than a
  // nanosecond, so the parser's floating-point step loses nothing here.
  for (int64_t ns : std::initializer_list<int64_t>{1, 999, 1001, 1'234'567, 59'999'999'999, 3'600'000'000'001,
                                                  -7'200'000'000'000, INT64_MAX, INT64_MIN}) {
    auto back = ParseDuration(FormatDuration(nanoseconds(ns)));
    ASSERT_TRUE(back.ok()) << ns;
    EXPECT_EQ(back->count(), ns);
  }
}

}  // namespace
}  // namespace core
