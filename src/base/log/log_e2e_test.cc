// Runs a program with the process log as a separate process and checks what
// it writes and how it ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/temp_dir.h"

// Each test starts the log_testprog binary through the fixture's Run, waits for it to end, and
// judges it from outside by its exit status or signal, its captured output and the log files it
// leaves. Arguments and environment entries are the inputs; an argument such as "info:hello" makes
// the program write that record. Run gives the child an environment and working directory of its
// own, so log files land in the test's directory unless a case redirects them. Tests then read the
// files through the per-severity links, "log_testprog.INFO" and its siblings.
extern char** environ;

namespace logging {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file that cannot be opened yields an empty string, so a missing log file shows up as a failed
// text match in the caller and not as an error here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A program that could not be started leaves all the defaults in place: status -1, signal 0 and
// pid 0. A killed one has status -1 too, but with a nonzero signal and pid.
struct Outcome {
  int status = -1;  // exit status, or -1 when killed
  int signal = 0;
  std::string out, err;
  pid_t pid = 0;
};

// GoogleTest builds a new fixture object for each TEST_F, while several Run calls within one test
// share dir_ and see the log files of the earlier calls.
class LogProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("PRENDIX_BINARY_DIR");
    program_ = std::string(bin ? bin : ".") + "/src/base/log/log_testprog";
  }

  // `env` entries replace the defaults of the same name; a name without "="
  // leaves that variable unset.
  Outcome Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // This list becomes the child's whole environment; nothing is inherited from the test process.
    // With env {"TMPDIR"} the default is dropped and nothing is added, so the variable is unset;
    // with {"TMPDIR="} it is set to an empty text.
    std::vector<std::string> envs;
    for (const std::string& e : {"TMPDIR=" + dir_, "TEST_TMPDIR=" + dir_, std::string("TZ=UTC")}) {
      const std::string name = e.substr(0, e.find('='));
      // Comparing up to the "=" keeps names that share a beginning apart: "TMP=/x" does not
      // replace the TMPDIR default, because it does not start with "TMPDIR=".
      const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
        return x == name || x.starts_with(name + "=");
      });
      if (!replaced) envs.push_back(e);
    }
    // Only entries with "=" are passed on; a bare name has done its work by suppressing the
    // default above.
    std::copy_if(env.begin(), env.end(), std::back_inserter(envs),
                 [](const std::string& e) { return e.find('=') != std::string::npos; });
    // The program path must go in before any pointer is taken: argv and envp point into the
    // strings of args and envs, and an insertion later could move them. Both arrays end with a
    // null pointer, as posix_spawn requires.
    args.insert(args.begin(), program_);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Output goes to files and not to pipes, so the child cannot block on a full pipe while the
    // test waits for it to end.
    const std::string out_path = dir_ + "/.out", err_path = dir_ + "/.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The program runs in the test's own directory, never in the build tree.
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    pid_t pid = 0;
    Outcome o;
    const int spawned = posix_spawn(&pid, program_.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // No process exists in this case, so there is nothing to wait for; callers see pid 0.
    if (spawned != 0) return o;
    o.pid = pid;
    int ws = 0;
    // The output files are read only after the child has ended, when its writes to them are
    // complete.
    waitpid(pid, &ws, 0);
    // At most one of these two applies: a normal exit leaves signal at 0, and a death by signal
    // leaves status at -1.
    if (WIFEXITED(ws)) o.status = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) o.signal = WTERMSIG(ws);
    o.out = ReadFile(out_path);
    o.err = ReadFile(err_path);
    // Removing the captures leaves only what the program and the test itself made in dir_.
    std::filesystem::remove(out_path);
    std::filesystem::remove(err_path);
    return o;
  }

  // Line ends are stripped, and a missing or empty file gives an empty list, so callers check the
  // size before they index.
  std::vector<std::string> Lines(const std::string& path) {
    std::istringstream in(ReadFile(path));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // Must stay declared before dir_, whose initializer calls temp_.path(); members are initialized
  // in declaration order.
  core::TempDir temp_{"log_e2e"};
  std::string dir_ = temp_.path();
  std::string program_;
};

// Each row breaks one flag's syntax or range, for example 4 where the highest severity is 3. Only
// the start of standard error is compared, so text after the message may vary.
TEST_F(LogProgramTest, RefusedFlagValues) {
  struct Case {
    std::string arg;
    std::string text;
  } cases[] = {
      {"--stderrthreshold=4",
       "invalid value \"4\" for flag -stderrthreshold: Severity 4 out of range (min 0, max 3).\n"},
      {"--vmodule=a", "invalid value \"a\" for flag -vmodule: syntax error: expect comma-separated list of filename=N\n"},
      {"--v=x", "invalid value \"x\" for flag -v: strconv.ParseInt: parsing \"x\": invalid syntax\n"},
      {"--log_backtrace_at=a.cc:-1", "invalid value \"a.cc:-1\" for flag -log_backtrace_at: negative value for line\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = Run({c.arg});
    EXPECT_EQ(o.status, 2) << c.arg;
    EXPECT_THAT(o.err, StartsWith(c.text)) << c.arg;
  }
}

// The variables fail in two ways: a bad threshold writes a FATAL-style line, marked as logged
// before initialization, and exits with 1, while the boolean and size variables report a parse
// error and exit with 2.
TEST_F(LogProgramTest, MalformedEnvironment) {
  const Outcome threshold = Run({}, {"VELMOR_STDERRTHRESHOLD=bogus"});
  EXPECT_EQ(threshold.status, 1);
  EXPECT_THAT(threshold.err,
              ContainsRegex("^ERROR: logging before velmor.Init: F[0-9]{4} [0-9:.]+ +[0-9]+ init.cc:[0-9]+\\] "
                            "Invalid VELMOR_STDERRTHRESHOLD value \"bogus\": strconv.ParseInt: parsing \"bogus\": "
                            "invalid syntax.\n"));
  for (const char* var : {"VELMOR_LOGTOSTDERR", "VELMOR_ALSOLOGTOSTDERR"}) {
    const Outcome o = Run({}, {std::string(var) + "=maybe"});
    EXPECT_EQ(o.status, 2);
    EXPECT_THAT(o.err, HasSubstr(std::string("log: error parsing ") + var +
                                 "=\"maybe\": strconv.ParseBool: parsing \"maybe\": invalid syntax"));
  }
  const Outcome size = Run({}, {"VELMOR_MAX_LOG_MB=12x"});
  EXPECT_EQ(size.status, 2);
  EXPECT_THAT(size.err, HasSubstr("log: error parsing VELMOR_MAX_LOG_MB=\"12x\": strconv.ParseUint: parsing \"12x\": invalid syntax"));
  // The counterpart with accepted spellings: a hexadecimal number with an underscore, a severity
  // by name and "T" for true.
  EXPECT_EQ(Run({}, {"VELMOR_MAX_LOG_MB=0x1_0", "VELMOR_STDERRTHRESHOLD=warning", "VELMOR_LOGTOSTDERR=T"}).status, 0);
}

// VELMOR_MAX_LOG_MB sets the rotation size in MiB (200 when unset or empty),
// with the integer syntax of the flags.
TEST_F(LogProgramTest, RotationSizeFromTheEnvironment) {
  // The value is multiplied by 1048576: 0x1_0 is 16 and gives 16777216. The last row is 2^44,
  // whose product 2^64 is one more than 64 bits can hold, so the result is expected to stop at
  // 2^64 - 1 and not wrap to 0.
  const std::pair<std::string, std::string> cases[] = {
      {"VELMOR_MAX_LOG_MB", "209715200\n"},     {"VELMOR_MAX_LOG_MB=", "209715200\n"},
      {"VELMOR_MAX_LOG_MB=1", "1048576\n"},     {"VELMOR_MAX_LOG_MB=0x1_0", "16777216\n"},
      {"VELMOR_MAX_LOG_MB=0", "0\n"},           {"VELMOR_MAX_LOG_MB=17592186044416", "18446744073709551615\n"},
  };
  for (const auto& [env, want] : cases) {
    const Outcome o = Run({"max-size"}, {env});
    EXPECT_EQ(o.status, 0) << env << ": " << o.err;
    EXPECT_EQ(o.out, want) << env;
  }
}

TEST_F(LogProgramTest, StartupRecordInTheInfoFile) {
  const std::string logs = dir_ + "/logs";
  std::filesystem::create_directory(logs);
  const Outcome o = Run({"--log_dir=" + logs, "--env=dev", "info:hello"});
  // --env is not a flag of this program: the parse fails before any record.
  EXPECT_EQ(o.status, 2);
  const Outcome ok = Run({"--log_dir=" + logs, "info:hello"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  const std::string link = logs + "/log_testprog.INFO";
  // The link's target is matched from its first character, so the link must hold a bare file name
  // and not a path.
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  const std::string target = std::filesystem::read_symlink(link).string();
  EXPECT_THAT(target, ContainsRegex("^log_testprog\\.[^.]+\\.[A-Za-z0-9_]+\\.log\\.INFO\\.[0-9]{8}-[0-9]{6}\\.[0-9]+$"));
  const std::vector<std::string> lines = Lines(link);
  // Stops the test before lines is indexed below. Entries 0 to 6 are the file's header, and the
  // startup records begin at entry 7.
  ASSERT_GE(lines.size(), 14u);
  EXPECT_THAT(lines[0], StartsWith("Log file created at: "));
  EXPECT_EQ(lines[5], "Previous log: <none>");
  EXPECT_EQ(lines[6], "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg");
  EXPECT_THAT(lines[7], ContainsRegex("^I[0-9]{4} .* startup_record.cc:[0-9]+\\] Process id [0-9]+$"));
  // canonical resolves symbolic links, since the directory the program reports may be spelled
  // differently from dir_ when the temporary directory is reached through a link.
  EXPECT_THAT(lines[8], EndsWith("] Current working directory " + std::filesystem::canonical(dir_).string()));
  // Depends on the TZ=UTC default that Run sets.
  EXPECT_THAT(lines[9], HasSubstr("] Current timezone is UTC (currently UTC +00:00)"));
  // A build time of 0 seconds since the Unix epoch, shown at -0800: midnight UTC on January 1,
  // 1970 is 16:00 the day before.
  EXPECT_THAT(lines[10], HasSubstr("] Built on Dec 31 1969 16:00:00 -0800 (0)"));
  const std::string text = ReadFile(link);
  EXPECT_THAT(text, HasSubstr("] Command line arguments:\n"));
  EXPECT_THAT(text, HasSubstr("]  argv[0]: '" + program_ + "'\n"));
  EXPECT_THAT(text, HasSubstr("]  argv[1]: '--log_dir=" + logs + "'\n"));
  // The requested record has to be the last thing in the file, so nothing may be logged after it
  // on a normal exit.
  EXPECT_THAT(text, EndsWith("] hello\n"));
}

// With no startup record and no record argument nothing is logged, and the INFO link must not
// appear in dir_, where TEST_TMPDIR would have sent it.
TEST_F(LogProgramTest, SilentInitMakesNoFile) {
  const Outcome o = Run({"--silent_init"});
  EXPECT_EQ(o.status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/log_testprog.INFO"));
}

// Standard error must be empty and no INFO link may exist, so the version text has to go to
// standard output alone, ahead of any logging.
TEST_F(LogProgramTest, VersionPrintsTheBuildAndLogsNothing) {
  const Outcome o = Run({"--version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, StartsWith("log_testprog\nBuilt on Dec 31 1969 16:00:00 -0800 (0)\n at redacted@redacted:.\n"));
  EXPECT_THAT(o.out, EndsWith("\n\n"));
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/log_testprog.INFO"));
}

// The three ways a run ends through the log: a fatal record and a failed
// consistency check flush the files and abort, an exit record ends with
// status 1. Each row names what standard error ("stderr") or a log file holds.
TEST_F(LogProgramTest, EndingRecords) {
  using Text = ::testing::Matcher<const std::string&>;
  const struct {
    std::vector<std::string> args;
    int status;  // -1 when a signal ends the run
    int signal;
    std::vector<std::pair<std::string, Text>> files;
  } cases[] = {
      {{"info:before", "fatal:boom"},
       -1,
       SIGABRT,
       {{"stderr", HasSubstr("] boom\n\nthread ")},
        {"INFO", HasSubstr("] before\n")},
        {"INFO", ContainsRegex("\nF[0-9]{4} [^\n]*\\] boom\n\nthread [0-9]+ \\[running\\]:\n")},
        {"FATAL", HasSubstr("] boom\n")}}},
      {{"check:x"}, -1, SIGABRT, {{"FATAL", HasSubstr(" ???:1] check failed: x\n\nthread ")}}},
      {{"exit:bye"}, 1, 0, {{"FATAL", EndsWith("] bye\n")}}},
  };
  // "before" must be in the INFO file although the process aborts, which shows the flush. The exit
  // row's file must end right after "bye", so that record carries no stack, unlike the fatal and
  // check rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.signal, c.signal);
    for (const auto& [file, text] : c.files) {
      EXPECT_THAT(file == "stderr" ? o.err : ReadFile(dir_ + "/log_testprog." + file), text) << file;
    }
  }
}

// ERROR is at the default standard-error threshold of 2. The pattern is anchored at both ends and
// admits a single line, so the INFO startup records must not reach standard error.
TEST_F(LogProgramTest, ErrorsGoToStderrAndEveryLowerFile) {
  const Outcome o = Run({"error:bad thing"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.err, ContainsRegex("^E[0-9]{4} [^\n]*\\] bad thing\n$"));
  for (const char* sev : {"INFO", "WARNING", "ERROR"}) {
    EXPECT_THAT(ReadFile(dir_ + "/log_testprog." + sev), EndsWith("] bad thing\n")) << sev;
  }
}

// A warning lies below the default threshold, so standard error stays empty. The record must name
// log_testprog.cc, not a file of the library or of the log.
TEST_F(LogProgramTest, ProtobufMessagesGoThroughTheProcessLog) {
  const Outcome o = Run({"protobuf-warning:from the library"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(ReadFile(dir_ + "/log_testprog.WARNING"),
              ContainsRegex("\nW[0-9]{4} [^\n]* log_testprog.cc:[0-9]+\\] from the library\n"));
}

TEST_F(LogProgramTest, RelativeTmpdirIsMadeAbsolute) {
  // Relative to the program's working directory, the test's own.
  std::filesystem::create_directory(dir_ + "/rel");
  // The empty TEST_TMPDIR replaces Run's default, which would otherwise be chosen ahead of TMPDIR.
  const Outcome o = Run({"info:x"}, {"TEST_TMPDIR=", "TMPDIR=rel"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/rel/log_testprog.INFO"));
  EXPECT_THAT(ReadFile(dir_ + "/rel/log_testprog.INFO"),
              HasSubstr("] Current working directory " + std::filesystem::canonical(dir_).string() + "\n"));
}

// The log files go to the first usable directory of --log_dir (here from
// VELMOR_LOG_DIR), TEST_TMPDIR, TMPDIR and TMP, in that order; a directory
// that does not exist is passed over.
TEST_F(LogProgramTest, LogFilesGoToTheFirstUsableCandidateDirectory) {
  const std::vector<std::string> dirs = {"flag", "test", "tmp", "tmp2"};
  const struct {
    const char* name;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {"log_dir first",
       {"VELMOR_LOG_DIR=" + dir_ + "/flag", "TEST_TMPDIR=" + dir_ + "/test", "TMPDIR=" + dir_ + "/tmp"},
       "flag"},
      {"TEST_TMPDIR before TMPDIR and TMP",
       {"TEST_TMPDIR=" + dir_ + "/test", "TMPDIR=" + dir_ + "/tmp", "TMP=" + dir_ + "/tmp2"},
       "test"},
      {"TMPDIR before TMP", {"TEST_TMPDIR=", "TMPDIR=" + dir_ + "/tmp", "TMP=" + dir_ + "/tmp2"}, "tmp"},
      {"a missing directory is passed over", {"TEST_TMPDIR=" + dir_ + "/missing", "TMPDIR=" + dir_ + "/tmp"}, "tmp"},
      {"TMP last", {"TEST_TMPDIR=", "TMPDIR=", "TMP=" + dir_ + "/tmp2"}, "tmp2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Directories are emptied for each case, or a link left by the previous one would be counted.
    // "missing" is not in the list and so is never created.
    for (const std::string& d : dirs) {
      std::filesystem::remove_all(dir_ + "/" + d);
      std::filesystem::create_directory(dir_ + "/" + d);
    }
    const Outcome o = Run({"info:x"}, c.env);
    EXPECT_EQ(o.status, 0) << o.err;
    // Every directory is checked, not just the wanted one, so a run that also wrote elsewhere
    // fails.
    for (const std::string& d : dirs) {
      EXPECT_EQ(std::filesystem::is_symlink(dir_ + "/" + d + "/log_testprog.INFO"), d == c.want) << d;
    }
  }
}

// With none of --log_dir (VELMOR_LOG_DIR), TEST_TMPDIR, TMPDIR and TMP set, as in
// a plain shell, or with each naming a missing directory, the run writes its
// files to the first fixed directory that exists ("/export/hda3/tmp", else
// "/tmp"). That directory is shared: the files are found by the run's process
// ID and removed, with the links that point at them.
TEST_F(LogProgramTest, WithNoUsableVariableTheFixedDirectoriesAreUsed) {
  const std::string fixed = std::filesystem::is_directory("/export/hda3/tmp") ? "/export/hda3/tmp" : "/tmp";
  const std::string missing = dir_ + "/missing";
  const struct {
    const char* name;
    std::vector<std::string> env;
  } cases[] = {
      {"nothing set", {"TMPDIR", "TEST_TMPDIR", "TMP", "VELMOR_LOG_DIR"}},
      {"every variable names a missing directory",
       {"VELMOR_LOG_DIR=" + missing, "TEST_TMPDIR=" + missing, "TMPDIR=" + missing, "TMP=" + missing}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Run({"error:in the fixed directory"}, c.env);
    // Must come before the scan: without a process, the search below would look for names ending
    // in ".0" in a shared directory.
    ASSERT_NE(o.pid, 0);
    std::map<std::string, std::string> made;  // severity -> file name
    for (const auto& entry : std::filesystem::directory_iterator(fixed)) {
      const std::string name = entry.path().filename().string();
      // If ".log." is absent, find returns npos, and adding 5 wraps around to 4, which the "tag >
      // 5" test rejects. Otherwise tag is the index of the severity, as in
      // "log_testprog.h.u.log.INFO.<time>.<pid>", where it points at "INFO".
      const size_t tag = name.find(".log.") + 5;
      if (name.starts_with("log_testprog.") && name.ends_with("." + std::to_string(o.pid)) && tag > 5) {
        made[name.substr(tag, name.find('.', tag) - tag)] = name;
      }
    }
    // The text is read before the files are removed. The count test matters because made["INFO"]
    // on a missing key would insert an entry and distort the size checked below.
    const std::string info = made.count("INFO") ? ReadFile(fixed + "/" + made["INFO"]) : "";
    for (const auto& [severity, name] : made) {
      const std::string link = fixed + "/log_testprog." + severity;
      std::error_code ec;
      // The link is removed only while it still names this run's file, because another run may
      // have pointed it at its own since. A failed read gives an empty path, which matches no
      // name.
      if (std::filesystem::read_symlink(link, ec).string() == name) std::filesystem::remove(link, ec);
      std::filesystem::remove(fixed + "/" + name, ec);
    }
    // Checks come after the removal, so a failed one still leaves the shared directory tidy. An
    // ERROR record goes to the INFO, WARNING and ERROR files, hence 3.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(made.size(), 3u) << "files of the run in " << fixed;
    EXPECT_THAT(info, HasSubstr("] in the fixed directory\n"));
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

// The full help lists every flag of the process log with its usage text and
// its default; the defaults of log_dir and of the standard-error settings come
// from the environment, so an environment value shows as the default text.
TEST_F(LogProgramTest, HelpfullListsTheLogFlagsWithTheirDefaults) {
  const std::string usage[][2] = {
      {"alsologtostderr", "log to standard error as well as files"},
      {"disable_log_to_disk", "Disable logging to local disk (not including binary logging)"},
      {"log_backtrace_at", "when logging hits line file:N, emit a stack trace"},
      {"log_dir", "If non-empty, write log files in this directory"},
      {"log_link", "If non-empty, add symbolic links in this directory to the log files"},
      {"logbuflevel",
       "Buffer log messages logged at this level or lower (-1 means don't buffer; 0 means buffer INFO only; ...). "
       "Has limited applicability on non-prod platforms."},
      {"logtostderr", "log to standard error instead of files"},
      {"silent_init", "No log message on initialization"},
      {"stderrthreshold", "logs at or above this threshold go to stderr"},
      {"v", "log level for V logs"},
      {"version", "print version and build info and exit"},
      {"vmodule", "comma-separated list of pattern=N settings for file-filtered logging"},
  };
  // Keys must cover every flag in usage, since the lookup below uses at(), which throws for a
  // missing one. Empty defaults appear in two forms: quoted for log_dir and log_link, bare for
  // log_backtrace_at and vmodule.
  const std::map<std::string, std::string> plain = {
      {"alsologtostderr", "false"}, {"disable_log_to_disk", "false"}, {"log_backtrace_at", ""},
      {"log_dir", "\"\""},          {"log_link", "\"\""},             {"logbuflevel", "0"},
      {"logtostderr", "false"},     {"silent_init", "false"},         {"stderrthreshold", "2"},
      {"v", "0"},                   {"version", "false"},             {"vmodule", ""},
  };
  const struct {
    const char* name;
    std::vector<std::string> env;
    std::map<std::string, std::string> changed;  // defaults that differ from `plain`
  } cases[] = {
      {"no environment", {}, {}},
      {"directory and threshold",
       {"VELMOR_LOG_DIR=/var/x y", "VELMOR_STDERRTHRESHOLD=warning"},
       {{"log_dir", "\"/var/x y\""}, {"stderrthreshold", "1"}}},
      {"standard error only", {"VELMOR_LOGTOSTDERR=1"}, {{"logtostderr", "true"}}},
      {"standard error as well", {"VELMOR_ALSOLOGTOSTDERR=True"}, {{"alsologtostderr", "true"}}},
      {"false and fatal", {"VELMOR_LOGTOSTDERR=F", "VELMOR_STDERRTHRESHOLD=3"}, {{"stderrthreshold", "3"}}},
  };
  // In the last case VELMOR_LOGTOSTDERR=F equals the built-in default, so only the threshold is
  // listed as changed. A severity given by name is shown as its number: "warning" becomes 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Run({"--helpfull"}, c.env);
    EXPECT_EQ(o.status, 2);
    for (const auto& [flag, text] : usage) {
      const auto changed = c.changed.find(flag);
      const std::string def = changed != c.changed.end() ? changed->second : plain.at(flag);
      // The match spans a whole line, newlines included, so extra text after the usage fails. For
      // v without any environment it looks for "  -v=0: log level for V logs".
      EXPECT_THAT(o.err, HasSubstr("\n  -" + flag + "=" + def + ": " + text + "\n")) << flag;
    }
  }
}

}  // namespace
}  // namespace logging
