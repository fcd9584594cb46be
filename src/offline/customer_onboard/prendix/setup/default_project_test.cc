#include "offline/customer_onboard/prendix/setup/default_project.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/scoped_env.h"
#include "core/temp_dir.h"
#include "offline/customer_onboard/prendix/setup/project_id.h"
#include "offline/external/base/exec/exec.h"
#include "offline/external/base/log/log.h"

namespace prendix {
namespace {

constexpr char kNotSet[] =
    "default project is not set, use command 'velctl config set project [PROJECT_ID]' on cloud shell to set the "
    "project ID before re-running this program";
constexpr char kFailed[] = "reading velctl's default project: velctl config list: exit status 1";

// The error for an answer that is no project ID.
std::string NotAProjectId(const std::string& quoted) {
  return "velctl's default project " + quoted + " is not a project ID (" + kProjectIdRule +
         "): use command 'velctl config set project [PROJECT_ID]' on cloud shell to set the project ID before "
         "re-running this program";
}

// "[LEVEL] text" of a line "[pid] [rid] [LEVEL] date time file:line: text".
std::string LevelAndText(const std::string& line) {
  const size_t level = line.find("] [", line.find("] [") + 1) + 2;
  const size_t level_end = line.find("] ", level) + 1;
  return line.substr(level, level_end - level) + " " + line.substr(line.find(": ", level_end) + 2);
}

TEST(DefaultProjectIDTest, OutputOfVelctl) {
  const std::string notice = "Updates are available for some components.\n";
  const std::string notice_line =
      "[INFO] Kernel-cmd wrote to standard error ### program=velctl, cmd=[config list --format value(core.project)], "
      "stderr=Updates are available for some components.\\n";
  struct Case {
    std::string bytes;
    std::string stderr_text;
    bool fails;         // velctl ends with a non-zero status
    bool ok;            // a project ID comes back
    std::string want;   // the project ID, or the error's whole text
    std::vector<std::string> log;  // the log's lines (LevelAndText)
  };
  const Case cases[] = {
      {"my-proj\n", "", false, true, "my-proj", {}},
      {"\n\n", "", false, false, kNotSet, {"[ERROR] default project is not set ### out=[10 10]"}},
      {"", "", false, false, kNotSet, {"[ERROR] default project is not set ### out=[]"}},
      // An answer that is no project ID is refused, quoted, before any
      // request names it.
      {" my-proj \n", "", false, false, NotAProjectId("\" my-proj \""), {}},
      {"my-proj\r\n", "", false, false, NotAProjectId("\"my-proj\\r\""), {}},
      {"(unset)\n", "", false, false, NotAProjectId("\"(unset)\""), {}},
      {"demo-project\nother-project\n", "", false, false, NotAProjectId("\"demo-project\\nother-project\""), {}},
      {"example.com:my-proj\n", "", false, true, "example.com:my-proj", {}},
      {"\n\nmy-proj\n\n", "", false, true, "my-proj", {}},
      {"\nmy\nproj\n", "", false, false, NotAProjectId("\"my\\nproj\""), {}},
      // A notice on standard error is logged, never read as the answer.
      {"my-proj\n", notice, false, true, "my-proj", {notice_line}},
      {"\n\n", notice, false, false, kNotSet,
       {notice_line, "[ERROR] default project is not set ### out=[10 10]"}},
      // A failed run's error names the step and the command, then the
      // runner's error and what velctl said on standard error (its standard
      // output when it said nothing there).
      {"ERROR: not logged in\n", "", true, false, std::string(kFailed) + ": ERROR: not logged in", {}},
      {"demo-project\n", "ERROR: (velctl) no active account.\n", true, false,
       std::string(kFailed) + ": ERROR: (velctl) no active account.",
       {"[INFO] Kernel-cmd wrote to standard error ### program=velctl, cmd=[config list --format value(core.project)], "
        "stderr=ERROR: (velctl) no active account.\\n"}},
      {"partial\n", notice, true, false, std::string(kFailed) + ": " + notice.substr(0, notice.size() - 1),
       {notice_line}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "stdout " << testing::PrintToString(c.bytes) << ", stderr "
                                    << testing::PrintToString(c.stderr_text));
    const core::TempDir dir("default_project");
    auto closer = extlog::OutputToFile(dir.File("prendix.log"));
    ASSERT_TRUE(closer.ok()) << closer.error().Message();
    std::vector<std::string> argv;
    auto guard = exec::ExecCommand().ScopedReplace([&](const std::string& p, const std::vector<std::string>& a) {
      argv = a;
      argv.insert(argv.begin(), p);
      return exec::Output{c.bytes, c.fails ? core::New("exit status 1") : core::Error(), c.stderr_text};
    });
    auto got = DefaultProjectID();
    ASSERT_FALSE((*closer)());
    extlog::SetSink(1);
    EXPECT_EQ(argv, (std::vector<std::string>{"velctl", "config", "list", "--format", "value(core.project)"}));
    EXPECT_EQ(got.ok(), c.ok);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want);
    std::vector<std::string> log;
    std::istringstream lines(dir.Read("prendix.log"));
    for (std::string line; std::getline(lines, line);) log.push_back(LevelAndText(line));
    EXPECT_EQ(log, c.log);
  }
}

// A velctl that printed nothing is named, with why it did not run.
TEST(DefaultProjectIDTest, SilentFailureNamesTheProgramAndTheRunnersError) {
  const core::TempDir dir("no_velctl");
  {
    std::ofstream plain(dir.File("velctl"));
    plain << "#!/bin/sh\necho never\n";
  }
  struct Case {
    const char* name;
    std::string path;  // the search path the real runner sees
    std::string want;
  };
  const Case cases[] = {
      {"not on the search path", dir.File("none"),
       "reading velctl's default project: velctl config list: exec: \"velctl\": executable file not found in $PATH"},
      {"not executable", dir.path(),
       "reading velctl's default project: velctl config list: fork/exec velctl: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::ScopedEnv path("PATH", c.path.c_str());
    auto got = DefaultProjectID();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // A child that ended with an error status without a word.
  // A child that ended with an error status without a word, and one whose
  // answer was too long to read (what it wrote on standard error is no
  // message for that).
  const struct {
    exec::Output out;
    std::string want;
  } silent[] = {
      {{"", core::New("exit status 3"), ""}, "reading velctl's default project: velctl config list: exit status 3"},
      {{"", exec::ErrAnswerTooLong(), "a notice\n"},
       "reading velctl's default project: velctl config list: standard output longer than 1048576 bytes"},
  };
  for (const auto& c : silent) {
    auto guard = exec::ExecCommand().ScopedReplace(
        [&](const std::string&, const std::vector<std::string>&) { return c.out; });
    auto got = DefaultProjectID();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace prendix
