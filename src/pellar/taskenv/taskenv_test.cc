// Task handle parsing, the environment getters, and the status file.
#include "pellar/taskenv/taskenv.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/hooks/stdlog.h"
#include "base/hooks/taskstatus.h"
#include "core/scoped_env.h"
#include "core/temp_dir.h"

namespace pellarletlib {
namespace {

using core::ScopedEnv;

// Drives the task getters and the status writer through environment variables set for one scope,
// and compares exact values and message texts. The handle tests call ParseTaskHandle directly; the
// getter tests set the variables and cover unset, malformed and out-of-range values. The status
// tests give SetStatus a temporary directory and collect its diagnostics, since it returns no
// error. The failing write runs in a child process because it changes process-wide limits and
// signals.
TEST(TaskHandle, ParsesTheGrammar) {
  struct Case {
    std::string handle;
    int64_t task;
    std::string job, user;
    int64_t uid;
  };
  // The last two cases differ in the ending: .1f can only be the optional suffix, while .678 is
  // all digits and becomes the UID, which moves every earlier part one place to the left.
  const Case cases[] = {
      {"logs.3.myjob.alice.12345", 3, "myjob", "alice", 12345},
      {"3.myjob.alice.12345", 3, "myjob", "alice", 12345},
      {"3.my.job.alice.12345.1f", 3, "my.job", "alice", 12345},
      {"3.myjob.alice.12345.678", 3, "myjob.alice", "12345", 678},
  };
  for (const Case& c : cases) {
    const TaskHandleResult r = ParseTaskHandle(c.handle);
    ASSERT_TRUE(r.error.ok()) << c.handle << ": " << r.error.Message();
    EXPECT_EQ(r.info.Task, c.task) << c.handle;
    EXPECT_EQ(r.info.Job, c.job) << c.handle;
    EXPECT_EQ(r.info.User, c.user) << c.handle;
    EXPECT_EQ(r.info.UID, c.uid) << c.handle;
  }
}

TEST(TaskHandle, RefusedHandlesGiveTheZeroRecord) {
  // The error quotes the pattern between slashes, so a change to kTaskHandlePattern has to be
  // repeated here.
  const std::string expression = R"(/^(?:logs\.)?(\d+)\.(.+)\.([^.]+)\.(\d+)(\.[\da-f]+)?$/)";
  // The suffix takes lower-case hex only, so .1F is refused by the pattern. The 20-digit numbers
  // match it and fail later, as a signed 64-bit value has at most 19 digits.
  const std::pair<std::string, std::string> cases[] = {
      {"", "pellarletlib: \"\" does not match " + expression},
      {"3.myjob.alice.12345.1F", "pellarletlib: \"3.myjob.alice.12345.1F\" does not match " + expression},
      {"12345678901234567890.j.u.1",
       "pellarletlib: bad task ID \"12345678901234567890\": strconv.Atoi: parsing \"12345678901234567890\": value "
       "out of range"},
      {"1.j.u.12345678901234567890",
       "pellarletlib: bad UID \"12345678901234567890\": strconv.ParseInt: parsing \"12345678901234567890\": value "
       "out of range"},
  };
  for (const auto& [handle, message] : cases) {
    const TaskHandleResult r = ParseTaskHandle(handle);
    EXPECT_EQ(r.error.Message(), message);
    // The record is zero even when part of the handle was good: the last case has a valid task 1.
    EXPECT_EQ(r.info.Task, 0);
    EXPECT_EQ(r.info.Job, "");
    EXPECT_EQ(r.info.UID, 0);
  }
}

TEST(TaskEnv, GettersOutsideAClusterTaskAnswerEmpty) {
  ScopedEnv handle("PELLAR_TASK_HANDLE", nullptr);
  ScopedEnv uid("PELLAR_JOB_UID", nullptr);
  ScopedEnv prio("PELLAR_JOB_PRIORITY_WHEN_SCHEDULED", nullptr);
  ScopedEnv ports("PELLAR_TASK_HOSTPORTS", nullptr);
  EXPECT_EQ(PellarJob(), "");
  EXPECT_EQ(PellarUser(), "");
  EXPECT_EQ(JobWEXNET(), "");
  EXPECT_EQ(TaskWEXNET(), "");
  EXPECT_EQ(JobUID().value, 0);
  // JobUID hands the empty text to the parser and returns its syntax error; the priorities catch
  // it earlier with a message of their own.
  EXPECT_EQ(JobUID().error.Message(), "strconv.ParseInt: parsing \"\": invalid syntax");
  EXPECT_EQ(JobPriorityWhenScheduled().error.Message(), "string was empty");
  EXPECT_EQ(AllocPriorityWhenScheduled().value, 0);
  EXPECT_TRUE(TaskHostPorts().empty());
}

TEST(TaskEnv, GettersInsideAClusterTask) {
  ScopedEnv handle("PELLAR_TASK_HANDLE", "7.MyJob.alice.12345");
  ScopedEnv cell("PELLAR_CELL", nullptr);
  ScopedEnv locality("LOCKSERVICE_LOCALITY", nullptr);
  EXPECT_EQ(PellarJob(), "MyJob");
  EXPECT_EQ(PellarUser(), "alice");
  // The path is lower-cased although PellarJob keeps MyJob as written, and the unset cell and
  // locality leave empty segments.
  EXPECT_EQ(JobWEXNET(), "/wexnet//pellar//wexnet/alice/myjob");
  {
    // These settings end with the block.
    ScopedEnv cell_set("PELLAR_CELL", "XX");
    ScopedEnv locality_set("LOCKSERVICE_LOCALITY", "Loc");
    EXPECT_EQ(TaskWEXNET(), "/wexnet/loc/pellar/xx/wexnet/alice/myjob/7");
  }
  // One more than the largest 32-bit value, 2147483647.
  ScopedEnv too_big("PELLAR_JOB_PRIORITY_WHEN_SCHEDULED", "2147483648");
  EXPECT_EQ(JobPriorityWhenScheduled().value, 0);
  EXPECT_EQ(JobPriorityWhenScheduled().error.Message(),
            "strconv.ParseInt: parsing \"2147483648\": value out of range");
  ScopedEnv negative("PELLAR_ALLOC_PRIORITY_WHEN_SCHEDULED", "-5");
  EXPECT_EQ(AllocPriorityWhenScheduled().value, -5);
  EXPECT_TRUE(AllocPriorityWhenScheduled().error.ok());
  ScopedEnv uid("PELLAR_JOB_UID", "42");
  EXPECT_EQ(JobUID().value, 42);
}

TEST(TaskEnv, PrioritiesAndJobUIDAsTheIntegerParserGivesThem) {
  const struct {
    const char* text;
    int32_t value;
    std::string error;
  } kPriorities[] = {
      {"-2147483648", -2147483648, ""},
      {"2147483647", 2147483647, ""},
      {"-2147483649", 0, "strconv.ParseInt: parsing \"-2147483649\": value out of range"},
      {"abc", 0, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {" 5", 0, "strconv.ParseInt: parsing \" 5\": invalid syntax"},
  };
  for (const auto& c : kPriorities) {
    for (const char* variable : {"PELLAR_JOB_PRIORITY_WHEN_SCHEDULED", "PELLAR_ALLOC_PRIORITY_WHEN_SCHEDULED"}) {
      ScopedEnv env(variable, c.text);
      // JOB occurs in only one of the two variable names, so it selects the matching getter.
      const auto got = std::string(variable).find("JOB") != std::string::npos ? JobPriorityWhenScheduled()
                                                                                : AllocPriorityWhenScheduled();
      EXPECT_EQ(got.value, c.value) << variable << "=" << c.text;
      EXPECT_EQ(got.error ? got.error.Message() : "", c.error) << variable << "=" << c.text;
    }
  }
  ScopedEnv uid("PELLAR_JOB_UID", "9223372036854775808");
  // Unlike the priorities, an overflowing UID comes back as the largest 64-bit value together with
  // the error.
  EXPECT_EQ(JobUID().value, 9223372036854775807);
  EXPECT_EQ(JobUID().error.Message(), "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
}

TEST(TaskEnv, HostPortsKeepTheLongestHostPerPort) {
  // In turn: the longer host wins a shared port; an entry without a colon is skipped and a port
  // that is no number becomes 0; text after a second colon spoils the port; the later of two
  // equally long hosts wins; blanks stay part of the host.
  const std::pair<const char*, std::map<std::string, int64_t>> cases[] = {
      {"a:80,longer.a:80,b:81", {{"longer.a", 80}, {"b", 81}}},
      {"x,h:abc", {{"h", 0}}},
      {"h:1:2", {{"h", 0}}},
      {"aa:1,bb:1", {{"bb", 1}}},
      {" s:2", {{" s", 2}}},
  };
  for (const auto& [text, ports] : cases) {
    ScopedEnv env("PELLAR_TASK_HOSTPORTS", text);
    EXPECT_EQ(TaskHostPorts(), ports) << text;
  }
}

// Captures the diagnostic lines and gives each test its own status directory.
class StatusFileTest : public testing::Test {
 protected:
  std::string ReadStatus() const { return temp_.Read("STATUS"); }

  core::TempDir temp_{"taskenv_test"};
  std::filesystem::path dir_ = temp_.path();
  // Declared before capture_ and so destroyed after it: the sink that appends here is removed
  // while the string still exists.
  std::string lines_;
  core::Replaceable<void(std::string_view)>::Scoped capture_ =
      hooks::StdLogSink().ScopedReplace([this](std::string_view line) { lines_ += line; });
};

TEST_F(StatusFileTest, LongStatusIsWarnedAboutAndWrittenWhole) {
  ScopedEnv env("VELMOR_STATUS_DIR", dir_.c_str());
  const std::string status(3000, 's');
  SetStatus(status);
  EXPECT_EQ(ReadStatus(), status);
  // The rename moved the temporary file, so none is left after a success.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "STATUS.new"));
  // SetStatus passes neither the leading blank nor the newline; they are added on the way to the
  // sink.
  EXPECT_NE(lines_.find(" WARNING: status length (3000) exceeds Pellar slave limit 2048; will be truncated\n"),
            std::string::npos);
  // The shorter text must replace all 3000 characters, not just the first five.
  SetStatus("short");
  EXPECT_EQ(ReadStatus(), "short");
}

TEST_F(StatusFileTest, NothingIsWrittenWithoutTheVariable) {
  ScopedEnv env("VELMOR_STATUS_DIR", nullptr);
  SetStatus(std::string(3000, 's'));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "STATUS"));
  // The length is checked before the variable is read, so the warning comes even though nothing is
  // written.
  EXPECT_NE(lines_.find("WARNING: status length (3000)"), std::string::npos);
}

TEST_F(StatusFileTest, MissingDirectoryIsReportedNotWritten) {
  const std::string missing = (dir_ / "missing").string();
  ScopedEnv env("VELMOR_STATUS_DIR", missing.c_str());
  SetStatus("x");
  EXPECT_NE(lines_.find("pellarletlib.SetStatus: failed opening " + missing + "/STATUS.new: open " + missing +
                        "/STATUS.new: no such file or directory\n"),
            std::string::npos)
      << lines_;
  // SetStatus does not create the directory it is given.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(StatusFileTest, WarningOnlyAboveTheLimitAndAStaleTemporaryFileIsEmptied) {
  ScopedEnv env("VELMOR_STATUS_DIR", dir_.c_str());
  // The limit itself is allowed: 2048 passes quietly and 2049 is the first length to warn.
  const struct {
    size_t length;
    bool warned;
  } kCases[] = {{2048, false}, {2049, true}};
  for (const auto& c : kCases) {
    // Otherwise a warning from one case would be found again in the next.
    lines_.clear();
    SetStatus(std::string(c.length, 's'));
    EXPECT_EQ(lines_.find("WARNING: status length") != std::string::npos, c.warned) << c.length << ": " << lines_;
    EXPECT_EQ(ReadStatus().size(), c.length);
  }
  // Without O_TRUNC the old text would remain behind the two new characters and be renamed into
  // STATUS.
  std::ofstream(dir_ / "STATUS.new") << "a longer text left by an earlier run";
  SetStatus("ab");
  EXPECT_EQ(ReadStatus(), "ab");
  struct stat st {};
  // A fresh file is created with 0666 (here with an empty creation mask).
  std::filesystem::remove(dir_ / "STATUS");
  // The mask belongs to the whole process, so it is put back right after the call. STATUS gets the
  // mode of the newly created STATUS.new through the rename.
  const mode_t mask = ::umask(0);
  SetStatus("c");
  ::umask(mask);
  ASSERT_EQ(::stat((dir_ / "STATUS").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(StatusFileTest, FailedRenameKeepsBothFiles) {
  ScopedEnv env("VELMOR_STATUS_DIR", dir_.c_str());
  // A file cannot be renamed over a directory, so opening and writing succeed and only the last
  // step fails.
  std::filesystem::create_directories(dir_ / "STATUS" / "busy");
  SetStatus("x");
  const std::string temp = (dir_ / "STATUS.new").string(), final_path = (dir_ / "STATUS").string();
  // The search stops before the system's reason, which is not checked.
  EXPECT_NE(lines_.find("pellarletlib.SetStatus: failed renaming " + temp + " to " + final_path + ": "),
            std::string::npos)
      << lines_;
  EXPECT_EQ(temp_.Read("STATUS.new"), "x");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "STATUS"));
}

// A write that fails (here past a file-size limit, the way a full disk fails
// it) leaves the last status in place: the cut text is not renamed over it.
// Runs in a death test's child, which alone gets the limit and ignores
// SIGXFSZ; its directory is removed before it exits.
bool FailedWriteKeepsTheLastStatus() {
  // By default the signal would end the process; ignored, it lets the write return the error to
  // SetStatus.
  std::signal(SIGXFSZ, SIG_IGN);
  core::TempDir temp("taskenv_test");
  std::string lines;
  const auto capture = hooks::StdLogSink().ScopedReplace([&](std::string_view line) { lines += line; });
  ScopedEnv env("VELMOR_STATUS_DIR", temp.path().c_str());
  SetStatus("the last status");
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit tiny = old;
  // Only the soft limit is lowered, so it can be raised again below. The first write stores four
  // bytes, and WriteAll's next one fails with "file too large".
  tiny.rlim_cur = 4;
  setrlimit(RLIMIT_FSIZE, &tiny);
  SetStatus("a status longer than the limit");
  // Lifted before the checks, so that their own output is not held to four bytes.
  setrlimit(RLIMIT_FSIZE, &old);

  bool ok = true;
  auto check = [&](bool cond, const std::string& what) {
    if (!cond) std::fprintf(stderr, "failed: %s\n", what.c_str());
    // Gathers the results without stopping, so each failed check prints its line.
    ok &= cond;
  };
  const std::string temp_path = temp.File("STATUS.new");
  check(temp.Read("STATUS") == "the last status", "STATUS holds the last status, not \"" + temp.Read("STATUS") + "\"");
  check(lines.find("pellarletlib.SetStatus: failed writing to " + temp_path + ": write " + temp_path +
                   ": file too large\n") != std::string::npos,
        "the failed write is reported: " + lines);
  check(lines.find("failed renaming") == std::string::npos, "no rename is tried: " + lines);
  return ok;
}

TEST(StatusFileDeathTest, FailedWriteKeepsTheLastStatus) {
  // In this style the child runs the test binary afresh instead of continuing from a bare fork,
  // which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit does not destroy local objects, so the work sits in a function that has returned,
  // and removed its directory, before the exit.
  EXPECT_EXIT(std::exit(FailedWriteKeepsTheLastStatus() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST_F(StatusFileTest, InstalledAsTheTaskStatusHook) {
  // The odd ending is resolved by SetStatus's path cleaning, so the file lands where ReadStatus
  // looks.
  ScopedEnv env("VELMOR_STATUS_DIR", (dir_.string() + "//./").c_str());
  InitTaskEnv();
  // Goes through the hook and not SetStatus directly, so it passes only if InitTaskEnv has
  // installed the writer.
  taskstatus::Set("flags provided but not defined: -x");
  EXPECT_EQ(ReadStatus(), "flags provided but not defined: -x");
}

}  // namespace
}  // namespace pellarletlib
