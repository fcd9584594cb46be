#include "offline/external/base/exec/exec.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "core/format.h"
#include "core/scoped_env.h"
#include "core/temp_dir.h"
#include "offline/external/base/log/log.h"

namespace exec {
namespace {

TEST(CommandImpTest, Table) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string want_bytes;
    std::string want_stderr;
    std::string want_error;  // "" for none
  };
  const Case cases[] = {
      {"standard error apart from the answer", "sh", {"-c", "echo out; echo err >&2; echo out2"}, "out\nout2\n",
       "err\n", ""},
      {"arguments are not a shell line", "echo", {"a;b", "$HOME"}, "a;b $HOME\n", "", ""},
      {"stdin is the null device", "cat", {}, "", "", ""},
      {"failure keeps both outputs", "sh", {"-c", "printf 'partial'; printf 'bad thing' >&2; exit 3"}, "partial",
       "bad thing", "exit status 3"},
      {"signal", "sh", {"-c", "kill -9 $$"}, "", "", "signal: killed"},
      {"missing program", "no-such-program-here", {}, "", "",
       "exec: \"no-such-program-here\": executable file not found in $PATH"},
      {"a name with a slash runs as given", "/bin/echo", {"x"}, "x\n", "", ""},
      {"a name with a slash is not looked up on the search path", "no-such-dir/echo", {}, "", "",
       "fork/exec no-such-dir/echo: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output out = CommandImp(c.program, c.args);
    EXPECT_EQ(out.bytes, c.want_bytes);
    EXPECT_EQ(out.stderr_text, c.want_stderr);
    EXPECT_EQ(out.error ? out.error.Message() : "", c.want_error);
  }
}

// The child runs in this process's environment: velctl finds its settings
// through HOME and the like, and a variable set here reaches it unchanged.
TEST(CommandImpTest, ChildGetsThisProcesssEnvironment) {
  const core::ScopedEnv value("PRENDIX_EXEC_TEST_VALUE", "a b=c");
  Output out = CommandImp("sh", {"-c", "printf '%s|%s' \"$PRENDIX_EXEC_TEST_VALUE\" \"${HOME+set}\""});
  EXPECT_EQ(out.bytes, std::string("a b=c|") + (std::getenv("HOME") ? "set" : ""));
  EXPECT_FALSE(out.error) << out.error.Message();
}

// A child's own pipes end as in a shell, whatever this process ignores: the
// writer of a closed pipe dies of SIGPIPE quietly instead of failing its
// writes with a message.
TEST(CommandImpTest, ChildStartsWithTheDefaultPipeSignal) {
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
  Output out = CommandImp("sh", {"-c", "yes | head -c 2"});
  sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(out.bytes, "y\n");
  EXPECT_EQ(out.stderr_text, "");
  EXPECT_FALSE(out.error) << out.error.Message();
}

// Each stream is read while the child writes the other: a child that fills
// one pipe before it writes the other ends, and what each keeps is bounded.
TEST(CommandImpTest, BothStreamsReadSideBySideAndBounded) {
  const std::string kAnswer = std::to_string(kMaxAnswerBytes);
  const std::string kMessage = std::to_string(kMaxMessageBytes);
  struct Case {
    const char* name;
    std::string script;
    size_t want_bytes;   // that many "a"
    size_t want_kept;    // that many "e" kept of standard error
    std::string want_note;  // what follows them
    bool too_long;
  };
  const Case cases[] = {
      {"standard error fills its pipe first", "head -c 300000 /dev/zero | tr '\\0' e >&2; printf aaa", 3,
       kMaxMessageBytes, core::Sprintf("\n[%d more bytes not kept]", 300000 - kMaxMessageBytes), false},
      {"standard output fills its pipe first", "head -c 300000 /dev/zero | tr '\\0' a; printf eee >&2", 300000, 3,
       "", false},
      {"the largest answer", "head -c " + kAnswer + " /dev/zero | tr '\\0' a", kMaxAnswerBytes, 0, "", false},
      {"an answer one byte longer", "head -c $((" + kAnswer + " + 1)) /dev/zero | tr '\\0' a", 0, 0, "", true},
      {"the largest message", "head -c " + kMessage + " /dev/zero | tr '\\0' e >&2", 0, kMaxMessageBytes, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output out = CommandImp("sh", {"-c", c.script});
    EXPECT_EQ(out.bytes, std::string(c.want_bytes, 'a'));
    EXPECT_EQ(out.stderr_text, std::string(c.want_kept, 'e') + c.want_note);
    if (c.too_long) {
      EXPECT_EQ(out.error, ErrAnswerTooLong());
      EXPECT_EQ(out.error.Message(), "standard output longer than 1048576 bytes");
    } else {
      EXPECT_FALSE(out.error) << out.error.Message();
    }
  }
}

TEST(DoStdoutTest, GoesThroughTheReplaceableRunnerAndLogsStandardError) {
  struct Case {
    const char* name;
    std::string stderr_text;
    std::string want_log;  // "" for no line
  };
  const Case cases[] = {
      {"nothing on standard error, no line", "", ""},
      {"a notice, escaped as one line", "Updates are available.\n\x1b[1mRun: velctl update\n",
       "Kernel-cmd wrote to standard error ### program=velctl, cmd=[config list], "
       "stderr=Updates are available.\\n\\x1b[1mRun: velctl update\\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::TempDir dir("do_stdout");
    auto closer = extlog::OutputToFile(dir.File("prendix.log"));
    ASSERT_TRUE(closer.ok()) << closer.error().Message();
    std::vector<std::string> seen;
    auto guard = ExecCommand().ScopedReplace([&](const std::string& p, const std::vector<std::string>& a) {
      seen = a;
      seen.insert(seen.begin(), p);
      return Output{"fake\n", core::Error(), c.stderr_text};
    });
    Output out = DoStdout("velctl", {"config", "list"});
    ASSERT_FALSE((*closer)());
    extlog::SetSink(1);
    EXPECT_EQ(out.bytes, "fake\n");
    EXPECT_EQ(out.stderr_text, c.stderr_text);
    EXPECT_EQ(seen, (std::vector<std::string>{"velctl", "config", "list"}));
    const std::string log = dir.Read("prendix.log");
    if (c.want_log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find("[INFO] "), std::string::npos) << log;
      EXPECT_TRUE(log.ends_with(c.want_log)) << log;
    }
  }
}

// A failed run's error carries what the child said about it, standard error
// first; a run that said nothing, or whose answer was too long, keeps its
// error alone.
TEST(ErrorWithMessageTest, RunnersErrorThenWhatTheChildSaid) {
  const core::Error status = core::New("exit status 1");
  struct Case {
    const char* name;
    Output out;
    std::string want;  // "" for nil
  };
  const Case cases[] = {
      {"success", {"p\n", core::Error(), "notice\n"}, ""},
      {"standard error, its closing line ends dropped",
       {"demo-project\n", status, "ERROR: (velctl) no account.\r\n\n"},
       "exit status 1: ERROR: (velctl) no account."},
      {"lines and control characters inside kept", {"", status, "ERROR: a\n\x1b[2Jb\n"},
       "exit status 1: ERROR: a\n\x1b[2Jb"},
      {"standard output when standard error is empty", {"boom\n", status, ""}, "exit status 1: boom"},
      {"nothing said", {"\n", status, ""}, "exit status 1"},
      {"answer too long", {"", ErrAnswerTooLong(), "a notice\n"}, "standard output longer than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Error err = ErrorWithMessage(c.out);
    EXPECT_EQ(err ? err.Message() : "", c.want);
    if (err) {
      EXPECT_TRUE(core::Is(err, c.out.error));
    }
  }
}

}  // namespace
}  // namespace exec
