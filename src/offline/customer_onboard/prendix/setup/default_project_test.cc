#include "offline/customer_onboard/prendix/setup/default_project.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/scoped_env.h"
#include "core/temp_dir.h"
#include "offline/external/base/exec/exec.h"
#include "offline/external/base/log/log.h"

namespace prendix {
namespace {

constexpr char kNotSet[] =
    "default project is not set, use command 'velctl config set project [PROJECT_ID]' on cloud shell to set the "
    "project ID before re-running this program";

TEST(DefaultProjectIDTest, OutputOfVelctl) {
  struct Case {
    std::string bytes;
    bool fails;         // velctl ends with a non-zero status
    bool ok;            // a project ID comes back
    std::string want;   // the project ID, or the error's whole text
    std::string log;    // the ERROR line's event and field, or "" for none
  };
  const Case cases[] = {
      {"my-proj\n", false, true, "my-proj", ""},
      {"\n\n", false, false, kNotSet, "default project is not set ### out=[10 10]"},
      {"", false, false, kNotSet, "default project is not set ### out=[]"},
      {" my-proj \n", false, true, " my-proj ", ""},
      {"my-proj\r\n", false, true, "my-proj\r", ""},
      // A failed run's message is exactly what velctl printed.
      {"ERROR: not logged in\n", true, false, "ERROR: not logged in\n", ""},
  };
  for (const Case& c : cases) {
    const core::TempDir dir("default_project");
    auto closer = extlog::OutputToFile(dir.File("prendix.log"));
    ASSERT_TRUE(closer.ok()) << closer.error().Message();
    std::vector<std::string> argv;
    auto guard = exec::ExecCommand().ScopedReplace([&](const std::string& p, const std::vector<std::string>& a) {
      argv = a;
      argv.insert(argv.begin(), p);
      return exec::Output{c.bytes, c.fails ? core::New("exit status 1") : core::Error()};
    });
    auto got = DefaultProjectID();
    ASSERT_FALSE((*closer)());
    extlog::SetSink(1);
    EXPECT_EQ(argv, (std::vector<std::string>{"velctl", "config", "list", "--format", "value(core.project)"}));
    ASSERT_EQ(got.ok(), c.ok) << c.bytes;
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.bytes;
    const std::string log = dir.Read("prendix.log");
    if (c.log.empty()) {
      EXPECT_EQ(log, "") << c.bytes;
    } else {
      EXPECT_NE(log.find("[ERROR] "), std::string::npos) << log;
      EXPECT_NE(log.find(c.log + "\n"), std::string::npos) << log;
    }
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
       "running velctl: exec: \"velctl\": executable file not found in $PATH"},
      {"not executable", dir.path(), "running velctl: fork/exec velctl: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::ScopedEnv path("PATH", c.path.c_str());
    auto got = DefaultProjectID();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // A child that ended with an error status without a word.
  auto guard = exec::ExecCommand().ScopedReplace(
      [](const std::string&, const std::vector<std::string>&) { return exec::Output{"", core::New("exit status 3")}; });
  auto got = DefaultProjectID();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "running velctl: exit status 3");
}

}  // namespace
}  // namespace prendix
