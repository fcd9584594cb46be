#include "offline/external/base/exec/exec.h"

#include <gtest/gtest.h>

namespace exec {
namespace {

TEST(CommandImpTest, Table) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string want_bytes;
    std::string want_error;  // "" for none
  };
  const Case cases[] = {
      {"merged output in order", "sh", {"-c", "echo out; echo err >&2; echo out2"}, "out\nerr\nout2\n", ""},
      {"arguments are not a shell line", "echo", {"a;b", "$HOME"}, "a;b $HOME\n", ""},
      {"stdin is the null device", "cat", {}, "", ""},
      {"failure keeps the output", "sh", {"-c", "printf 'bad thing'; exit 3"}, "bad thing", "exit status 3"},
      {"signal", "sh", {"-c", "kill -9 $$"}, "", "signal: killed"},
      {"missing program", "no-such-program-here", {}, "",
       "exec: \"no-such-program-here\": executable file not found in $PATH"},
      {"a name with a slash runs as given", "/bin/echo", {"x"}, "x\n", ""},
      {"a name with a slash is not looked up on the search path", "no-such-dir/echo", {}, "",
       "fork/exec no-such-dir/echo: no such file or directory"},
  };
  for (const Case& c : cases) {
    Output out = CommandImp(c.program, c.args);
    EXPECT_EQ(out.bytes, c.want_bytes) << c.name;
    EXPECT_EQ(out.error ? out.error.Message() : "", c.want_error) << c.name;
  }
}

TEST(DoStdoutTest, GoesThroughTheReplaceableRunner) {
  std::vector<std::string> seen;
  auto guard = ExecCommand().ScopedReplace([&](const std::string& p, const std::vector<std::string>& a) {
    seen = a;
    seen.insert(seen.begin(), p);
    return Output{"fake\n", core::Error()};
  });
  Output out = DoStdout("velctl", {"config", "list"});
  EXPECT_EQ(out.bytes, "fake\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"velctl", "config", "list"}));
}

}  // namespace
}  // namespace exec
