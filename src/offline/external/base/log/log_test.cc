#include "offline/external/base/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/fake_clock.h"
#include "offline/external/base/rand/rand.h"
#include "core/scoped_env.h"
#include "core/temp_dir.h"
#include "re2/re2.h"

namespace extlog {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    capture_ = dir_ + "/capture";
    fd_ = open(capture_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    SetSink(fd_);
  }
  void TearDown() override {
    SetSink(STDOUT_FILENO);
    close(fd_);
  }
  std::string Captured() { return ReadFile(capture_); }

  core::TempDir temp_{"extlog"};
  std::string dir_ = temp_.path(), capture_;
  int fd_ = -1;
};

TEST_F(LogTest, LineLayout) {
  core::FakeClock clock(core::Time(std::chrono::seconds(1765616405)));  // 2025-12-13 09:00:05 UTC
  const int line = __LINE__ + 1;
  Info("Interaction mode", {{"mode", true}});
  Error("Operation could not be completed", {{"error", core::New("boom")}});
  Info("plain");
  Info("empty fields", {});
  Debug("never written");
  const std::string want_head = "[" + std::to_string(getpid()) + "] [" + RequestID() + "] ";
  const std::string got = Captured();
  std::istringstream lines(got);
  std::string l1, l2, l3, l4;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  std::getline(lines, l4);
  EXPECT_TRUE(RE2::FullMatch(l1, R"(\[\d+\] \[\w{3}\] \[INFO\] 2025/12/13 09:00:05 log_test\.cc:\d+: Interaction mode ### mode=true)")) << l1;
  EXPECT_EQ(l1, want_head + "[INFO] 2025/12/13 09:00:05 log_test.cc:" + std::to_string(line) +
                    ": Interaction mode ### mode=true");
  EXPECT_EQ(l2.rfind(want_head + "[ERROR] 2025/12/13 09:00:05 log_test.cc:", 0), 0u) << l2;
  EXPECT_TRUE(l2.ends_with(": Operation could not be completed ### error=boom"));
  EXPECT_TRUE(l3.ends_with(": plain"));
  EXPECT_TRUE(l4.ends_with(": empty fields"));
  EXPECT_EQ(got.find("never written"), std::string::npos);
  EXPECT_EQ(RequestID().size(), 3u);
}

// The date and time of a line are UTC's whatever zone the process runs in,
// each field its own: at 23:30 UTC on the last day of a year a zone east of
// UTC is already in the next year and one west of it still in the evening.
TEST_F(LogTest, LineTimeIsUtcInEveryZone) {
  core::FakeClock clock(core::Time(std::chrono::seconds(1767223805)));  // 2025-12-31 23:30:05 UTC
  for (const char* zone : {"JST-9", "<-0330>3:30"}) {
    {
      const core::ScopedEnv tz("TZ", zone);
      tzset();
      Info("zone", {{"tz", zone}});
    }
    tzset();
  }
  std::istringstream lines(Captured());
  for (const char* zone : {"JST-9", "<-0330>3:30"}) {
    std::string line;
    std::getline(lines, line);
    EXPECT_NE(line.find("[INFO] 2025/12/31 23:30:05 log_test.cc:"), std::string::npos) << zone << ": " << line;
  }
}

// A record is one line whatever its values hold: a line feed (trailing or
// not), a carriage return, ESC, NUL and bytes that are not UTF-8 are escaped,
// in field values and in events alike.
TEST_F(LogTest, ValuesFromOutsideNeverStartALine) {
  Info("x", {{"out", "text\n"}});
  Info("y", {{"out", "text\n"}, {"n", 1}});
  Info("z", {{"email", "a@b\n[1] [Agz] [INFO] forged"}, {"err", core::New("e\r\x1b[2J")},
             {"path", std::string("p\0\xff", 3)}});
  Info("event from \nforged");
  const std::string got = Captured();
  EXPECT_NE(got.find("x ### out=text\\n\n["), std::string::npos) << got;
  EXPECT_NE(got.find("y ### out=text\\n, n=1\n"), std::string::npos) << got;
  EXPECT_NE(got.find("z ### email=a@b\\n[1] [Agz] [INFO] forged, err=e\\r\\x1b[2J, path=p\\x00\\xff\n"),
            std::string::npos)
      << got;
  EXPECT_TRUE(got.ends_with("event from \\nforged\n")) << got;
  std::istringstream lines(got);
  int n = 0;
  for (std::string l; std::getline(lines, l); ++n) EXPECT_TRUE(l.starts_with("[" + std::to_string(getpid()) + "] ")) << l;
  EXPECT_EQ(n, 4);
}

TEST(ValueTest, Rendering) {
  struct Case { Value v; const char* want; };
  const Case cases[] = {
      {Value("a\nb"), "a\nb"}, {Value(false), "false"}, {Value(-3), "-3"},
      {Value(core::Error()), "<nil>"}, {Value(Bytes{"\n\n"}), "[10 10]"}, {Value(Bytes{}), "[]"},
      {Value(std::vector<std::string>{"a", "b"}), "[a b]"},
      {Value::Record([] { return std::string("&{S1  x}"); }), "&{S1  x}"}, {Value::Record(nullptr), "<nil>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.Render(), c.want);
  EXPECT_EQ(MapToStr({{"a", 1}, {"b", "x"}}), "a=1, b=x");
  EXPECT_EQ(MapToStr({}), "");
}

TEST_F(LogTest, OutputToFileAppendsAndResetsMode) {
  const std::string path = dir_ + "/new/dir/prendix.log";
  const std::string rid = RequestID();
  {
    auto closer = OutputToFile(path);
    ASSERT_TRUE(closer.ok()) << closer.error().Message();
    Info("first");
    EXPECT_FALSE((*closer)());
  }
  struct stat made;
  ASSERT_EQ(stat(path.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0644u);
  chmod(path.c_str(), 0600);
  auto closer = OutputToFileWithPermission(path, 0644);
  ASSERT_TRUE(closer.ok());
  Info("second");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE((*closer)());
  Info("after close: lost");
  const std::string got = ReadFile(path);
  EXPECT_NE(got.find("[" + std::to_string(getpid()) + "] [" + rid + "] [INFO] "), std::string::npos) << got;
  EXPECT_EQ(RequestID(), rid);
  EXPECT_NE(got.find(": first\n"), std::string::npos);
  EXPECT_NE(got.find(": second\n"), std::string::npos);
  EXPECT_EQ(got.find("lost"), std::string::npos);
  EXPECT_EQ((*closer)().Message(), "failed closing log file: close " + path + ": file already closed");
  SetSink(fd_);
}

// The descriptor number of an open file of this process at `path`; -1 when none.
int OpenDescriptorOf(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() == path) return std::stoi(entry.path().filename());
  }
  return -1;
}

// Lines logged after the closer ran are dropped: they never reach a file that
// reuses the closed descriptor's number.
TEST_F(LogTest, LinesAfterTheCloserReachNoReusedDescriptor) {
  const std::string path = dir_ + "/prendix.log";
  auto closer = OutputToFile(path);
  ASSERT_TRUE(closer.ok());
  const int fd = OpenDescriptorOf(path);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE((*closer)());
  const std::string other = dir_ + "/other";
  const int reused = open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_EQ(reused, fd);
  Info("after close");
  close(reused);
  EXPECT_EQ(ReadFile(other), "");
  SetSink(fd_);
}

TEST_F(LogTest, FailedRedirectionKeepsTheSink) {
  std::ofstream(dir_ + "/blocker") << "x";
  auto dir_fail = OutputToFile(dir_ + "/blocker/sub/prendix.log");
  ASSERT_FALSE(dir_fail.ok());
  EXPECT_EQ(dir_fail.error().Message(),
            "failed creating logger sink-dir: mkdir " + dir_ + "/blocker: not a directory");
  auto open_fail = OutputToFile(dir_);  // a directory cannot be opened for writing
  ASSERT_FALSE(open_fail.ok());
  EXPECT_EQ(open_fail.error().Message(),
            "failed opening logger sink-file: open " + dir_ + ": is a directory");
  // The process's own files refuse a mode change even for the superuser: the
  // opened descriptor must be closed again.
  const auto open_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  const auto fds_before = open_fds();
  auto chmod_fail = OutputToFileWithPermission("/proc/self/comm", 0644);
  ASSERT_FALSE(chmod_fail.ok());
  EXPECT_TRUE(chmod_fail.error().Message().starts_with("failed chmod with perm: -rw-r--r--: chmod /proc/self/comm: "))
      << chmod_fail.error().Message();
  EXPECT_EQ(open_fds(), fds_before);
  Info("still here");
  EXPECT_NE(Captured().find("still here"), std::string::npos);
}

// A random source that fails while the request ID is drawn ends the process
// at start-up with the local date and time and the quoted error. The child
// runs the test afresh, so the log's start-up has not run in it yet.
TEST(LogInitDeathTest, FailedRequestIdEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto failing = extrand::RandInt().ScopedReplace(
            [](int64_t) -> core::Result<int64_t> { return core::New("no \"entropy\""); });
        Init();
      },
      testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "Failed generating random request-id\\. Error: \"no \\\\\"entropy\\\\\"\"\n$");
}

}  // namespace
}  // namespace extlog
