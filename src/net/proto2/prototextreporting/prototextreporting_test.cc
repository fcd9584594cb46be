// Report texts, system-log records, the choice of socket, the retry on a new
// connection, and a report with no system log reachable.
#include "net/proto2/prototextreporting/prototextreporting.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "core/temp_dir.h"
#include "net/proto2/prototextreporting/test_syslog.h"

namespace prototextreporting {
namespace {

TEST(PrototextReportingTest, RecordShape) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 4;
  local.tm_mday = 6;
  local.tm_hour = 7;
  local.tm_min = 8;
  local.tm_sec = 9;
  // -1 lets mktime work out daylight saving itself. The time goes from local to absolute here and
  // back to local in SyslogRecord, so the expected text does not depend on the machine's time
  // zone.
  local.tm_isdst = -1;
  const core::Time when = std::chrono::system_clock::from_time_t(std::mktime(&local));
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"hello", "<37>May  6 07:08:09 prog[12]: hello\n"},
      {"line\n", "<37>May  6 07:08:09 prog[12]: line\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(SyslogRecord(37, when, "prog", 12, c.text), c.want);
  // A two-digit day fills both columns, where day 6 above was padded with a blank.
  local.tm_mday = 16;
  EXPECT_EQ(SyslogRecord(37, std::chrono::system_clock::from_time_t(std::mktime(&local)), "p", 1, "x"),
            "<37>May 16 07:08:09 p[1]: x\n");
}

TEST(PrototextReportingTest, ReportTextOrder) {
  const std::string text = ReportText("a.Top", "a.Inner", "name", "stack\nframes");
  const size_t mt = text.find(" mt=a.Top");
  const size_t it = text.find(" it=a.Inner");
  const size_t fn = text.find(" fn=name");
  const size_t st = text.find(" st=stack\nframes");
  // Only this position needs a check of its own. A missing mt, it or fn gives npos, the largest
  // size_t, and fails the comparison with the part after it; a missing st would pass as the
  // largest value.
  ASSERT_NE(st, std::string::npos);
  EXPECT_LT(mt, it);
  EXPECT_LT(it, fn);
  EXPECT_LT(fn, st);
  EXPECT_NE(text.find(": language="), std::string::npos);
  EXPECT_LT(text.find(": language="), mt);
}

TEST(PrototextReportingTest, ReportGoesToTheFirstPathThatAccepts) {
  core::TempDir dir;
  const std::string absent = dir.File("dev-log");
  const std::string second = dir.File("syslog");
  core::UniqueFd daemon = BindDatagram(second);
  ASSERT_TRUE(daemon.valid());
  // Must be in place before the report is made: the task then runs inside ReportStackTrace, and
  // the record is waiting once that returns.
  InlineTasks inline_tasks;

  ReportStackTrace({absent, second}, "t.Top", "t.Inner", "field");

  const std::vector<std::string> got = Pending(daemon);
  ASSERT_EQ(got.size(), 1u);
  const std::string& record = got[0];
  EXPECT_TRUE(record.starts_with("<37>")) << record;
  const std::string pid_part = "[" + std::to_string(::getpid()) + "]: ";
  EXPECT_NE(record.find(pid_part), std::string::npos) << record;
  EXPECT_NE(record.find(" mt=t.Top"), std::string::npos);
  EXPECT_NE(record.find(" it=t.Inner"), std::string::npos);
  EXPECT_NE(record.find(" fn=field"), std::string::npos);
  EXPECT_NE(record.find(" st="), std::string::npos);
  EXPECT_TRUE(record.ends_with("\n"));
  // The failed attempt on the first path leaves nothing behind.
  EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST(PrototextReportingTest, NoReachableLogDropsTheReport) {
  core::TempDir dir;
  InlineTasks inline_tasks;
  // ReportStackTrace returns no result, so the test can only see that it comes back and that the
  // directory stays empty. The error itself is checked below through connectSyslogServer.
  ReportStackTrace({dir.File("a"), dir.File("b")}, "t.Top", "t.Inner", "field");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  core::Result<SyslogWriter> writer = connectSyslogServer({dir.File("a")});
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().Message(), "cannot connect to the syslog server");
}

// The daemon restarted after the connection was made: the write fails once and
// goes through on a new connection.
TEST(PrototextReportingTest, FailedWriteRetriesOnANewConnection) {
  core::TempDir dir;
  const std::string path = dir.File("log");
  core::UniqueFd first = BindDatagram(path);
  ASSERT_TRUE(first.valid());
  core::Result<SyslogWriter> writer = connectSyslogServer({path});
  ASSERT_TRUE(writer.ok());
  // Closing the receiver breaks the writer's existing connection, so its next send fails.
  first.reset();
  // The socket's file outlives the descriptor, and bind refuses a path that already exists, so it
  // has to go before the new daemon can bind there.
  std::filesystem::remove(path);
  core::UniqueFd restarted = BindDatagram(path);
  ASSERT_TRUE(restarted.valid());

  // An Error converts to true when it holds a failure, so false here means the write went through.
  EXPECT_FALSE(writer->Write("again"));
  const std::vector<std::string> got = Pending(restarted);
  // Exactly one record: the failed first attempt delivers nothing to the new socket.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ends_with("]: again\n")) << got[0];
}

}  // namespace
}  // namespace prototextreporting
