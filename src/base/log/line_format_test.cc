// Table tests of the line format and of severity names.
#include "base/log/line_format.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/log/severity.h"
#include "base/log/startup_record.h"
#include "core/scoped_env.h"

namespace logging {
namespace {

// Headers are in local time: the tests fix the zone to UTC before any
// conversion happens.
const bool kUtc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

core::Time TimeAt(int month, int day, int h, int m, int s, int micros) {
  struct tm tm {};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros) +
         std::chrono::nanoseconds(999);  // sub-microsecond part is truncated
}

std::string Line(Severity sev, core::Time t, int64_t thread, std::string_view file, int line, std::string_view msg) {
  Meta meta;
  meta.severity = sev;
  meta.time = t;
  meta.thread = thread;
  meta.file = file;
  meta.line = line;
  std::string out;
  FormatLine(out, meta, msg, {});
  return out;
}

TEST(LineFormat, Table) {
  ASSERT_TRUE(kUtc);
  struct Case {
    Severity sev;
    core::Time time;
    int64_t thread;
    std::string_view file;
    int line;
    std::string_view msg;
    std::string_view want;
  } cases[] = {
      {Severity::kInfo, TimeAt(1, 3, 9, 5, 7, 42), 42, "/src/a/b.cc", 7, "x", "I0103 09:05:07.000042      42 b.cc:7] x\n"},
      {Severity::kWarning, TimeAt(12, 11, 19, 5, 42, 123456), 1234, "conn.cc", 87, "dialing backend",
       "W1211 19:05:42.123456    1234 conn.cc:87] dialing backend\n"},
      {Severity::kError, TimeAt(10, 31, 23, 59, 59, 999999), 7, "dir/e.cc", 1, "ends\n", "E1031 23:59:59.999999       7 e.cc:1] ends\n"},
      {Severity::kFatal, TimeAt(2, 1, 0, 0, 0, 0), 12345678, "f.cc", 100, "", "F0201 00:00:00.000000 12345678 f.cc:100] \n"},
      {Severity::kInfo, TimeAt(6, 9, 1, 2, 3, 4), 1, "???", 1, "two\nlines", "I0609 01:02:03.000004       1 ???:1] two\nlines\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Line(c.sev, c.time, c.thread, c.file, c.line, c.msg), c.want);
}

// The header's date and time are those of the zone the process runs in, each
// field its own: a record written near midnight UTC carries the date there.
TEST(LineFormat, HeaderInTheLocalZone) {
  struct Case {
    const char* zone;
    int64_t unix_seconds;
    int micros;
    std::string_view want;
  } cases[] = {
      {"JST-9", 1767223805, 42, "I0101 08:30:05.000042       1 z.cc:3] x\n"},        // 2025-12-31 23:30:05 UTC
      {"<-0330>3:30", 1772331300, 500000, "I0228 22:45:00.500000       1 z.cc:3] x\n"},  // 2026-03-01 02:15 UTC
      {"EST5", 1709269199, 999999, "I0229 23:59:59.999999       1 z.cc:3] x\n"},   // 2024-03-01 04:59:59 UTC
  };
  for (const Case& c : cases) {
    std::string line;
    {
      const core::ScopedEnv zone("TZ", c.zone);
      tzset();
      line = Line(Severity::kInfo,
                  core::Time(std::chrono::seconds(c.unix_seconds) + std::chrono::microseconds(c.micros)), 1, "z.cc",
                  3, "x");
    }
    tzset();
    EXPECT_EQ(line, c.want) << c.zone;
  }
}

// The start-up record's zone text: the abbreviation, then the offset from UTC
// with its sign, two-digit hours and two-digit minutes. The zones have no
// daylight-saving rule, so the text does not depend on the date.
TEST(StartupRecord, TimeZoneText) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"UTC0", "UTC (currently UTC +00:00)"},
      {"JST-9", "JST (currently UTC +09:00)"},
      {"<+0545>-5:45", "+0545 (currently UTC +05:45)"},
      {"NST3:30", "NST (currently UTC -03:30)"},
      {"<-10>10", "-10 (currently UTC -10:00)"},
      {"LHST-10:30", "LHST (currently UTC +10:30)"},
  };
  for (const auto& [zone, want] : cases) {
    std::string text;
    {
      const core::ScopedEnv scoped("TZ", zone);
      tzset();
      text = TimeZoneText();
    }
    tzset();
    EXPECT_EQ(text, want) << zone;
  }
}

TEST(LineFormat, CutsLongLinesAt14999BytesPlusNewline) {
  const std::string msg(20000, 'x');
  const std::string line = Line(Severity::kInfo, TimeAt(1, 1, 0, 0, 0, 0), 1, "a.cc", 1, msg);
  EXPECT_EQ(line.size(), 15000u);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line[14998], 'x');
}

// Around the cut: a line of up to 14999 bytes before its newline is kept
// whole, with one newline (its own, or one added); a longer one is cut there.
TEST(LineFormat, LinesAtTheCut) {
  const size_t header = Line(Severity::kInfo, TimeAt(1, 1, 0, 0, 0, 0), 1, "a.cc", 1, "").size() - 1;
  struct Case {
    size_t text;   // bytes of header and message
    bool newline;  // the message ends with its own newline
    size_t size;   // of the line written
  };
  const Case cases[] = {
      {14998, false, 14999}, {14999, false, 15000}, {15000, false, 15000},
      {14998, true, 14998},  {14999, true, 14999},  {15000, true, 15000},  {15001, true, 15000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.text) + (c.newline ? " with newline" : ""));
    std::string msg(c.text - header, 'x');
    if (c.newline) msg.back() = '\n';
    const std::string line = Line(Severity::kInfo, TimeAt(1, 1, 0, 0, 0, 0), 1, "a.cc", 1, msg);
    EXPECT_EQ(line.size(), c.size);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line[line.size() - 2], 'x');
  }
}

TEST(LineFormat, FormatsTheMessageWithItsValues) {
  Meta meta;
  meta.time = TimeAt(1, 1, 0, 0, 0, 0);
  meta.file = "a.cc";
  const core::FormatArg args[] = {core::FormatArg(3), core::FormatArg("b")};
  std::string out;
  FormatLine(out, meta, "n=%d s=%q", args);
  EXPECT_EQ(out, "I0101 00:00:00.000000       0 a.cc:1] n=3 s=\"b\"\n");
}

// Values may be outside text: their control characters are escaped, the
// format's own line feeds are kept.
TEST(LineFormat, EscapesControlCharactersOfValues) {
  Meta meta;
  meta.time = TimeAt(1, 1, 0, 0, 0, 0);
  meta.file = "a.cc";
  const std::string with_nul("n\0", 2);
  const core::FormatArg args[] = {core::FormatArg("x\nI0101 forged\x1b[2J"), core::FormatArg(with_nul)};
  std::string out;
  FormatLine(out, meta, " argv[0]: '%s'\nsecond %v", args);
  EXPECT_EQ(out, "I0101 00:00:00.000000       0 a.cc:1]  argv[0]: 'x\\nI0101 forged\\x1b[2J'\nsecond n\\x00\n");
}

// A line feed that ends the message is the record's end; every other line
// feed of a value stays an escape, so a record is one line.
TEST(LineFormat, AMessagesFinalLineFeedEndsItsRecord) {
  const std::string header = "I0101 00:00:00.000000       0 a.cc:1] ";
  const std::string long_value = std::string(19999, 'x') + "\n";
  struct Case {
    const char* name;
    std::string format;
    std::string value;
    std::string want;
  } cases[] = {
      {"ending in a line feed", "failed: %s", "no id.\n", header + "failed: no id.\n"},
      {"ending in two line feeds", "failed: %s", "no id.\n\n", header + "failed: no id.\\n\n"},
      {"with an inner line feed", "failed: %s", "a\nb", header + "failed: a\\nb\n"},
      {"with an inner and a final line feed", "%s", "a\nI0101 forged\n", header + "a\\nI0101 forged\n"},
      {"empty", "%s", "", header + "\n"},
      {"whose value is followed by text", "%s.", "a\n", header + "a\\n.\n"},
      {"ending in a carriage return and line feed", "%s", "a\r\n", header + "a\\r\n"},
      {"of 20000 bytes ending in a line feed", "%s", long_value,
       header + std::string(kMaxLineBytes - header.size(), 'x') + "\n"},
  };
  for (const Case& c : cases) {
    Meta meta;
    meta.time = TimeAt(1, 1, 0, 0, 0, 0);
    meta.file = "a.cc";
    const core::FormatArg args[] = {core::FormatArg(c.value)};
    std::string out;
    FormatLine(out, meta, c.format, args);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.name;
    EXPECT_LE(out.size(), kMaxLineBytes + 1) << c.name;
  }
}

// A record with the caller's stack: the message's final line feed ends the
// message before the stack, as it ends a record without one.
TEST(LineFormat, AMessagesFinalLineFeedStandsBeforeTheStack) {
  Meta meta;
  meta.time = TimeAt(1, 1, 0, 0, 0, 0);
  meta.file = "a.cc";
  meta.severity = Severity::kFatal;
  const std::string format = std::string("%s") + std::string(kStackSuffix);
  const core::Verbatim stack{"frame 1\nframe 2"};
  const core::FormatArg args[] = {core::FormatArg("no id.\n"), core::FormatArg(stack)};
  std::string out;
  FormatLine(out, meta, format, args);
  EXPECT_EQ(out, "F0101 00:00:00.000000       0 a.cc:1] no id.\n\n\nframe 1\nframe 2\n");
}

TEST(Severity, NamesAndParsing) {
  EXPECT_EQ(SeverityName(Severity::kWarning), "WARNING");
  EXPECT_EQ(SeverityName(static_cast<Severity>(7)), "Severity(7)");
  auto e = ParseSeverity("error");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, Severity::kError);
  auto bad = ParseSeverity("debug");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "logsink: invalid severity \"DEBUG\"");
}

}  // namespace
}  // namespace logging
