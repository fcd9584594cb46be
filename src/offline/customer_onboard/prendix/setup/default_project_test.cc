#include "offline/customer_onboard/prendix/setup/default_project.h"

#include <gtest/gtest.h>

#include "offline/external/base/exec/exec.h"

namespace prendix {
namespace {

TEST(DefaultProjectIDTest, Table) {
  const std::string not_set =
      "default project is not set, use command 'velctl config set project [PROJECT_ID]' on cloud shell to set the "
      "project ID before re-running this program";
  struct Case {
    std::string bytes;
    bool fails;
    std::string want_project;
    std::string want_error;
  };
  const Case cases[] = {
      {"my-proj\n", false, "my-proj", ""},
      {"\n\n", false, "", not_set},
      {"", false, "", not_set},
      {" my-proj \n", false, " my-proj ", ""},
      {"my-proj\r\n", false, "my-proj\r", ""},
      {"ERROR: not logged in\n", true, "", "ERROR: not logged in\n"},
      {"", true, "", ""},  // not on PATH: nothing printed, empty message
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv;
    auto guard = exec::ExecCommand().ScopedReplace([&](const std::string& p, const std::vector<std::string>& a) {
      argv = a;
      argv.insert(argv.begin(), p);
      return exec::Output{c.bytes, c.fails ? core::New("exit status 1") : core::Error()};
    });
    auto got = DefaultProjectID();
    EXPECT_EQ(argv, (std::vector<std::string>{"velctl", "config", "list", "--format", "value(core.project)"}));
    if (c.want_error.empty() && !c.fails) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want_project);
    } else {
      ASSERT_FALSE(got.ok()) << c.bytes;
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace prendix
