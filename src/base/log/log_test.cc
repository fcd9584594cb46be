// The record path through the real sinks: routing by severity, files,
// rotation, verbosity, stacks, the bridge and the process-ending paths.
#include "base/log/log.h"

#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <optional>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/build/build_info.h"
#include "base/log/dispatch.h"
#include "base/log/file_sink.h"
#include "base/log/log_file.h"
#include "base/log/settings.h"
#include "base/log/standard_logger.h"
#include "base/log/stderr_sink.h"
#include "base/log/threshold.h"
#include "base/log/trace_location.h"
#include "core/scoped_env.h"
#include "core/temp_dir.h"

namespace logging {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Logs real records through the process-wide standard-error and file sinks, then checks the
// captured text, the files and the links. The LogTest fixture points the file sink at one
// temporary directory, gives each test fresh process facts and resets most settings, while
// FileText flushes and reads back the newest file of a severity. Settings, verbosity, the clock
// slot and the init flag are globals, so a test that changes something SetUp does not reset has to
// restore it. Tests of process-ending paths run the ending call in a child process.
bool g_init_begun = false;
// Installed as the init probe, so a test can play the time before initialisation by clearing the
// flag.
bool InitBegunForTest() { return g_init_begun; }

// Yields an empty string when the file cannot be opened, so a missing file shows up as a failed
// match.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The message part of every line ("] " onwards).
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("] ");
    // The header's format line also contains "] ", but it starts with L. Asking for a severity
    // letter and then a digit leaves out header, trailer and stack lines; the size test guards
    // line[1].
    const bool record = line.size() > 1 && std::string_view("IWEF").find(line[0]) != std::string_view::npos &&
                        std::isdigit(static_cast<unsigned char>(line[1]));
    // The first "] " ends the record prefix. A record with no message ends right there and yields
    // an empty string, which is kept.
    if (record && at != std::string::npos) out.push_back(line.substr(at + 2));
  }
  return out;
}

// Fixture for tests that log through the real sinks. The directory is shared by the whole suite;
// captured standard error and process facts are new for each test.
class LogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static runs the registration once, even if the suite is set up again, as under
    // --gtest_repeat.
    static const bool registered = [] {
      RegisterTextSink(TheStderrSink());
      RegisterTextSink(TheFileSink());
      return true;
    }();
    (void)registered;
    SetInitProbe(&InitBegunForTest);
    // The candidate directories are computed once per process.
    if (!dir_.empty()) return;
    // Static, so the directory outlives the single tests: LogDirs keeps its first answer for the
    // life of the process and would otherwise point at a removed directory.
    static const core::TempDir dir("log_test");
    dir_ = dir.path();
    CurrentSettings().log_dir = dir_;
  }

  void SetUp() override {
    static int64_t pid = 900000;
    ProcessFacts f;
    // The process ID is part of the file name. A new one for each test, starting at 900001, keeps
    // two tests in the same second from asking for the same name, which Create would refuse.
    f.pid = ++pid;
    f.program = "logtest";
    f.host = "build7";
    f.user_name = "j_doe_x";
    SetFacts(f);
    // Forgets the files of the previous test, so file() returns nullptr until this test writes a
    // record of that severity or above.
    TheFileSink().CloseAllForTest();
    // The writer captures this, so TearDown has to remove it before the fixture object is
    // destroyed.
    TheStderrSink().SetWriter([this](std::string_view d) {
      stderr_ += d;
      return core::Error();
    });
    // The standard-error threshold, log_link and the verbosity are not reset here; tests that
    // change them put them back.
    Settings& s = CurrentSettings();
    s.logtostderr = s.alsologtostderr = s.disable_log_to_disk = false;
    // 209715200 bytes, far more than a test writes, so no rotation happens unless a test lowers
    // the limit.
    s.max_size = uint64_t{200} << 20;
    g_init_begun = true;
  }
  void TearDown() override {
    TheStderrSink().SetWriter(nullptr);
    (void)SetTraceLocations("");
  }

  std::string FileText(Severity s) {
    // Records wait in the write buffer, so without this flush the file on disk could lack the
    // newest ones. An error value converts to true, hence EXPECT_FALSE.
    EXPECT_FALSE(TheFileSink().Flush());
    const SyncBuffer* f = TheFileSink().file(s);
    // After a rotation this is the newest file only. A severity without a file gives an empty
    // string.
    return f ? ReadFile(f->names().back()) : std::string();
  }

  static inline std::string dir_;
  std::string stderr_;
};

// A space goes between two neighbouring operands only when neither is a string: 1 and 2 are
// separated, while "a" and 1 are joined, which gives "a1 2b".
TEST_F(LogTest, PrintStyleValues) {
  Info("a", 1, 2, "b");
  Info(1, 2);
  Info();
  Info("x", std::string("y"), 3.5);
  EXPECT_THAT(Messages(FileText(Severity::kInfo)), ::testing::ElementsAre("a1 2b", "1 2", "", "xy3.5"));
}

TEST_F(LogTest, RecordsNameTheirCaller) {
  // Holds the number of the line with the first logging call. The expectations count on from it,
  // so the next four calls must stay on consecutive lines.
  const int line = __LINE__ + 1;
  Info("here");
  Infof("fmt %d", 1);
  InfoDepth(0, "depth zero");
  InfoDepth(1, "depth one");
  const std::string text = FileText(Severity::kInfo);
  EXPECT_THAT(text, HasSubstr(core::Sprintf(" log_test.cc:%d] here\n", line)));
  EXPECT_THAT(text, HasSubstr(core::Sprintf(" log_test.cc:%d] fmt 1\n", line + 1)));
  EXPECT_THAT(text, HasSubstr(core::Sprintf(" log_test.cc:%d] depth zero\n", line + 2)));
  EXPECT_THAT(text, HasSubstr(" ???:1] depth one\n"));
}

// The default argument is evaluated at the call site, so where names the line that calls Wrapper
// and not a line inside it.
void Wrapper(std::string_view msg, std::source_location where = std::source_location::current()) {
  InfoDepthf(where, "wrapped %s", msg);
}

TEST_F(LogTest, DepthWithAnExplicitLocationNamesTheWrappersCaller) {
  const int line = __LINE__ + 1;
  Wrapper("m");
  EXPECT_THAT(FileText(Severity::kInfo), HasSubstr(core::Sprintf(" log_test.cc:%d] wrapped m\n", line)));
}

TEST_F(LogTest, BeforeInitEverythingGoesToStderrWithTheWarning) {
  // Clears the flag behind the init probe; SetUp sets it again for the next test.
  g_init_begun = false;
  Info("early");
  // The warning is put in front of the ordinary record, whose own text begins with the severity
  // letter I.
  EXPECT_THAT(stderr_, StartsWith("ERROR: logging before velmor.Init: I"));
  EXPECT_THAT(stderr_, EndsWith("] early\n"));
  EXPECT_EQ(TheFileSink().file(Severity::kInfo), nullptr);
}

TEST_F(LogTest, SeverityRoutesToFilesAndStderr) {
  Info("info only");
  EXPECT_EQ(stderr_, "");
  Error("an error");
  EXPECT_THAT(stderr_, EndsWith("] an error\n"));
  // A record goes to the file of its own severity and to those of the lower ones. The error
  // therefore appears in three files, and no FATAL file is made.
  const std::string info = FileText(Severity::kInfo);
  EXPECT_THAT(Messages(info), ::testing::ElementsAre("info only", "an error"));
  EXPECT_THAT(Messages(FileText(Severity::kWarning)), ::testing::ElementsAre("an error"));
  EXPECT_THAT(Messages(FileText(Severity::kError)), ::testing::ElementsAre("an error"));
  EXPECT_EQ(TheFileSink().file(Severity::kFatal), nullptr);
}

// Where one record goes under each standard-error setting: the INFO file
// holds it unless records go to standard error only or not to disk; standard
// error shows it when asked to (instead of or as well as the files) or when
// the record reaches the threshold.
TEST_F(LogTest, StderrSettingsRouteEachRecord) {
  using S = Severity;
  // One combination of switches and threshold, the severity logged under it, and the two places
  // where the record is expected or not. The name doubles as the message, so names must be unique.
  struct Case {
    const char* name;
    bool logtostderr, alsologtostderr, disable_log_to_disk;
    Severity threshold, severity;
    bool on_stderr, in_file;
  };
  const Case cases[] = {
      {"info below the threshold", false, false, false, S::kError, S::kInfo, false, true},
      {"error at the threshold", false, false, false, S::kError, S::kError, true, true},
      {"warning at a lowered threshold", false, false, false, S::kWarning, S::kWarning, true, true},
      {"info as well as to files", false, true, false, S::kError, S::kInfo, true, true},
      {"warning as well as to files", false, true, false, S::kError, S::kWarning, true, true},
      {"info instead of files", true, false, false, S::kError, S::kInfo, true, false},
      {"info with both switches", true, true, false, S::kError, S::kInfo, true, false},
      {"info not to disk", false, false, true, S::kError, S::kInfo, false, false},
      {"error not to disk", false, false, true, S::kError, S::kError, true, false},
      {"info as well as to files, not to disk", false, true, true, S::kError, S::kInfo, true, false},
  };
  for (const Case& c : cases) {
    Settings& s = CurrentSettings();
    s.logtostderr = c.logtostderr;
    s.alsologtostderr = c.alsologtostderr;
    s.disable_log_to_disk = c.disable_log_to_disk;
    SetStderrThreshold(c.threshold);
    // Emptied for each case, so the suffix check below sees this case's record alone.
    stderr_.clear();
    switch (c.severity) {
      case S::kInfo: Info(c.name); break;
      case S::kWarning: Warning(c.name); break;
      default: Error(c.name); break;
    }
    // The INFO file from the first case stays open through the loop, so a record kept off the disk
    // is recognised by its missing name, not by a missing file.
    const std::vector<std::string> in_file = Messages(FileText(S::kInfo));
    EXPECT_EQ(stderr_.ends_with(std::string("] ") + c.name + "\n"), c.on_stderr) << c.name << ": " << stderr_;
    EXPECT_EQ(std::find(in_file.begin(), in_file.end(), c.name) != in_file.end(), c.in_file) << c.name;
  }
  // SetUp leaves the threshold alone, and other tests rely on errors, but not warnings, reaching
  // standard error.
  SetStderrThreshold(S::kError);
}

TEST_F(LogTest, ErrorFirstCreatesAllLowerFilesWithOneTimestamp) {
  Error("first");
  const std::string e = TheFileSink().file(Severity::kError)->names().back();
  const std::string i = TheFileSink().file(Severity::kInfo)->names().back();
  // The offsets are the lengths of ".log.ERROR." (11) and ".log.INFO." (10), so what is compared
  // is the time stamp and process ID. They must agree even if the clock ticks while the files are
  // being made.
  EXPECT_EQ(e.substr(e.rfind(".log.ERROR.") + 11), i.substr(i.rfind(".log.INFO.") + 10));
}

// A sink armed at start-up starts its flush task with the first record it
// writes, not before: until then no file exists.
TEST_F(LogTest, FlushTaskStartsWithTheFirstWrittenRecord) {
  // A separate sink that is not registered, so records from the other tests cannot have started
  // its task.
  FileSink sink;
  sink.StartFlushTaskOnFirstWrite();
  EXPECT_FALSE(sink.FlushTaskStarted());
  Meta meta;
  meta.severity = Severity::kWarning;
  // Handed straight to the sink, past the routing. A warning also opens the INFO file, which the
  // last check relies on.
  EXPECT_FALSE(sink.Emit(meta, "first\n").error);
  EXPECT_TRUE(sink.FlushTaskStarted());
  EXPECT_NE(sink.file(Severity::kInfo), nullptr);
}

TEST_F(LogTest, LogToStderrMakesNoFile) {
  CurrentSettings().logtostderr = true;
  Info("to stderr");
  EXPECT_THAT(stderr_, EndsWith("] to stderr\n"));
  EXPECT_EQ(TheFileSink().file(Severity::kInfo), nullptr);
}

TEST_F(LogTest, DisableLogToDiskKeepsTheThreshold) {
  CurrentSettings().disable_log_to_disk = true;
  Info("nowhere");
  Warning("nowhere either");
  // The warning stays below the error threshold, so turning the files off does not send it to
  // standard error instead.
  EXPECT_EQ(stderr_, "");
  EXPECT_EQ(TheFileSink().file(Severity::kInfo), nullptr);
}

TEST_F(LogTest, FileNameLinkAndHeader) {
  build::BuildValues stamped = build::Values();
  stamped.build_info = "ann@host7:/ws";
  stamped.build_timestamp = "86400";
  stamped.build_target = "//not/this:one";
  // Has to happen before the first record, because the header is written when the file is created.
  // The earlier values come back as soon as that record is logged.
  const build::BuildValues saved = build::ReplaceValuesForTest(stamped);
  // Taken while the stamped values are in place, so it is the text the header must carry for
  // 86400.
  const std::string built_on = build::TimePST();
  Info("x");
  build::ReplaceValuesForTest(saved);
  const std::string path = TheFileSink().file(Severity::kInfo)->names().back();
  EXPECT_THAT(path, ContainsRegex("^" + dir_ + "/logtest\\.build7\\.j_doe_x\\.log\\.INFO\\.[0-9]{8}-[0-9]{6}\\.[0-9]+$"));
  // The link beside the log holds the bare file name, without the directory.
  EXPECT_EQ(std::filesystem::read_symlink(dir_ + "/logtest.INFO").string(), path.substr(path.rfind('/') + 1));
  const std::string text = FileText(Severity::kInfo);
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Seven header lines and one record. ASSERT stops the test here, so the indexing below stays
  // within the vector.
  ASSERT_GE(lines.size(), 8u);
  EXPECT_THAT(lines[0], ContainsRegex("^Log file created at: [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$"));
  EXPECT_EQ(lines[1], "Running on machine: build7");
  EXPECT_EQ(lines[2], "Binary: Built on " + built_on + " (86400)");
  EXPECT_EQ(lines[3], "Binary: Built at ann@host7:/ws");
  EXPECT_THAT(lines[4], ContainsRegex("^Binary: Built with gcc .* for linux/amd64$"));
  EXPECT_EQ(lines[5], "Previous log: <none>");
  EXPECT_EQ(lines[6], "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg");
  EXPECT_THAT(lines[7], EndsWith("] x"));
}

TEST_F(LogTest, LogLinkAddsALinkToTheFullPath) {
  const std::string links = dir_ + "/links";
  std::filesystem::create_directories(links);
  CurrentSettings().log_link = links;
  Info("x");
  // SetUp does not clear log_link, so a value left here would make later tests create links in
  // this directory too.
  CurrentSettings().log_link.clear();
  const std::string path = TheFileSink().file(Severity::kInfo)->names().back();
  // This link sits in another directory than the log, so a bare name would not resolve; it must
  // hold the full path.
  EXPECT_EQ(std::filesystem::read_symlink(links + "/logtest.INFO").string(), path);
}

// The candidate log directories: --log_dir, TEST_TMPDIR, TMPDIR and TMP in that
// order, then the fixed directories; empty entries are skipped and relative
// ones made absolute. With nothing set, as in a plain shell, the fixed
// directories are all there is.
TEST(LogDirsTest, CandidatesInOrder) {
  // One environment and the list it must give. nullptr leaves a variable unset and "" sets it to
  // empty; in both cases it adds no entry.
  struct Case {
    const char* name;
    bool own_fixed;  // the fixed list replaced by {"/own/a", "/own/b"}
    std::string log_dir;
    const char* test_tmpdir;  // nullptr: unset
    const char* tmpdir;
    const char* tmp;
    std::vector<std::string> want;
  };
  // Relative entries resolve against the working directory: with /w, "./up/../t" becomes /w/t,
  // though no directory named up needs to exist.
  const std::string cwd = std::filesystem::current_path().string();
  const Case cases[] = {
      {"nothing set", false, "", nullptr, nullptr, nullptr, {"/export/hda3/tmp", "/tmp"}},
      {"nothing set, own fixed list", true, "", nullptr, nullptr, nullptr, {"/own/a", "/own/b"}},
      {"every source in order", true, "/l", "/t", "/d", "/p", {"/l", "/t", "/d", "/p", "/own/a", "/own/b"}},
      {"every source before the real fixed list", false, "/l", "/t", "/d", "/p",
       {"/l", "/t", "/d", "/p", "/export/hda3/tmp", "/tmp"}},
      {"empty entries skipped", true, "", "", "/d", "", {"/d", "/own/a", "/own/b"}},
      {"TMP alone", true, "", nullptr, nullptr, "/p", {"/p", "/own/a", "/own/b"}},
      {"relative entries made absolute", true, "rel/./x", nullptr, "sub", "./up/../t",
       {cwd + "/rel/x", cwd + "/sub", cwd + "/t", "/own/a", "/own/b"}},
  };
  // The suite setup assigns log_dir only the first time it runs, so the value has to be put back
  // here.
  const std::string saved_log_dir = CurrentSettings().log_dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled only for cases with their own fixed list. Its destructor ends the replacement with
    // the iteration, just as the ScopedEnv objects put the variables back.
    std::optional<core::Replaceable<std::vector<std::string>()>::Scoped> fixed;
    if (c.own_fixed) fixed.emplace(FixedLogDirs(), [] { return std::vector<std::string>{"/own/a", "/own/b"}; });
    const core::ScopedEnv test_tmpdir("TEST_TMPDIR", c.test_tmpdir);
    const core::ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    const core::ScopedEnv tmp("TMP", c.tmp);
    CurrentSettings().log_dir = c.log_dir;
    // LogDirs would return the list cached at its first call, so the uncached computation is
    // tested.
    EXPECT_EQ(ComputeLogDirs(), c.want);
    CurrentSettings().log_dir = saved_log_dir;
  }
}

// The host and user parts of a file name.
TEST(ProcessFactsTest, HostAndUserInFileNames) {
  // The short name is the text before the first dot, so a leading dot leaves nothing.
  const std::pair<const char*, const char*> hosts[] = {
      {"build7.example.com", "build7"}, {"build7", "build7"}, {"a.b", "a"}, {".lead", ""}, {"", ""}};
  for (const auto& [host, want] : hosts) EXPECT_EQ(ShortHostName(host), want) << host;
  const std::pair<const char*, const char*> users[] = {
      {"j.doe-x", "j_doe_x"}, {"azAZ09", "azAZ09"}, {"a b\tc", "a_b_c"}, {"z@[`{/:", "z______"}, {"\xc3\xa9", "__"},
      {"", "unknownuser"}};
  for (const auto& [user, want] : users) EXPECT_EQ(FileNameUser(user), want) << user;
}

// Converts mebibytes to bytes. 2^43 times 2^20 is 2^63 and still fits, while 2^44 would give 2^64
// and wrap to 0, a limit that every write reaches; the result is therefore held at the maximum.
TEST(RotationBytes, SaturatesInsteadOfWrapping) {
  EXPECT_EQ(RotationBytes(0), 0u);
  EXPECT_EQ(RotationBytes(1), 1u << 20);
  EXPECT_EQ(RotationBytes(200), 209715200u);
  EXPECT_EQ(RotationBytes(uint64_t{1} << 43), uint64_t{1} << 63);
  EXPECT_EQ(RotationBytes(uint64_t{1} << 44), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(RotationBytes(std::numeric_limits<uint64_t>::max()), std::numeric_limits<uint64_t>::max());
}

core::Time g_fake_now;
// Moves two seconds ahead at each reading, so no two readings share a clock second and the size
// alone decides when to rotate.
core::Time FakeNow() {
  g_fake_now += std::chrono::seconds(2);
  return g_fake_now;
}

TEST_F(LogTest, RotatesBySizeOnceANewSecondHasBegun) {
  CurrentSettings().max_size = 4096;
  g_fake_now = std::chrono::system_clock::now();
  {
    const ClockSlot::Scoped clock = LogClock().ScopedReplace(&FakeNow);
    const std::string filler(100, 'r');
    // Sixty records with 100 bytes of filler pass 6000 bytes, so the 4096-byte limit is crossed at
    // least once.
    for (int i = 0; i < 60; ++i) Info(filler);
  }
  const auto& names = TheFileSink().file(Severity::kInfo)->names();
  ASSERT_GE(names.size(), 2u);
  // The header of a new file is written directly, but its latest records may still be in the
  // buffer.
  EXPECT_FALSE(TheFileSink().Flush());
  const std::string first = ReadFile(names[0]);
  EXPECT_THAT(first, EndsWith("Next log: " + names[1] + "\nCONTINUED IN NEXT FILE\n"));
  // Rotation comes before the write that would reach 4096, so the counted bytes stay below it. The
  // trailer is not counted, and the extra 200 leaves room for it.
  EXPECT_LT(first.size(), 4096u + 200);
  EXPECT_THAT(ReadFile(names[1]), HasSubstr("\nPrevious log: " + names[0] + "\n"));
  // After rotation the link must lead to the newest file, not the first.
  EXPECT_EQ(std::filesystem::read_symlink(dir_ + "/logtest.INFO").string(),
            names.back().substr(names.back().rfind('/') + 1));
}

TEST_F(LogTest, NoRotationWithinOneClockSecond) {
  CurrentSettings().max_size = 1024;
  // Starts 200 ms into a second, which leaves room to move the clock both inside that second and
  // past its end.
  g_fake_now = core::Time(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(200));
  const ClockSlot::Scoped clock = LogClock().ScopedReplace([] { return g_fake_now; });
  const std::string filler(100, 'q');
  // Valid only after the first record, since file() returns nullptr before that.
  const auto files = [] { return TheFileSink().file(Severity::kInfo)->names().size(); };
  // Far past the size limit, but the file was made in this clock second.
  for (int i = 0; i < 30; ++i) Info(filler);
  EXPECT_EQ(files(), 1u);
  // Now at .900 of the same second, so there is still no rotation.
  g_fake_now += std::chrono::milliseconds(700);
  Info(filler);
  EXPECT_EQ(files(), 1u);
  // Less than a second after the file was made, but in the next clock second.
  g_fake_now += std::chrono::milliseconds(200);
  // The clock reads 1700000001.100, only 900 ms after creation but in a new second. That is enough
  // for a name that differs from the first, so the file rotates.
  Info(filler);
  EXPECT_EQ(files(), 2u);
  for (int i = 0; i < 30; ++i) Info(filler);
  // The second file is past the limit as well, yet it was made in the current second and has to
  // stay.
  EXPECT_EQ(files(), 2u);
}

// A file's name and its first header line carry the local date and time of
// its creation, each field its own (the month by its own number), in the
// zone the process runs in.
TEST_F(LogTest, FileNameCarriesTheLocalTimeOfItsCreation) {
  // A zone and an instant with the stamps expected in the file name and in the header. POSIX zone
  // strings count west as positive, so JST-9 is nine hours ahead of UTC and EST5 five behind:
  // 1704067199 is 23:59:59 in UTC and 08:59:59 the next day in JST-9.
  struct Case {
    const char* zone;
    int64_t unix_seconds;
    const char* name_stamp;
    const char* header_stamp;
  };
  const Case cases[] = {
      {"UTC0", 1709251199, "20240229-235959", "2024/02/29 23:59:59"},  // leap day, last second
      {"UTC0", 1709251200, "20240301-000000", "2024/03/01 00:00:00"},  // the next month's first
      {"UTC0", 1704067199, "20231231-235959", "2023/12/31 23:59:59"},
      {"JST-9", 1704067199, "20240101-085959", "2024/01/01 08:59:59"},  // already next year there
      {"EST5", 1704067200, "20231231-190000", "2023/12/31 19:00:00"},   // still last year there
      {"UTC0", 1000000007, "20010909-014647", "2001/09/09 01:46:47"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.name_stamp);
    // Makes the next record open a new file under this case's clock. The process ID is the same
    // throughout, so the stamps of the cases must differ or Create would refuse the name.
    TheFileSink().CloseAllForTest();
    {
      const core::ScopedEnv zone("TZ", c.zone);
      // localtime_r is not required to look at TZ again, so the change is applied explicitly, and
      // once more after the scope has restored the variable.
      tzset();
      // The extra 250 ms must not show in either stamp.
      g_fake_now = core::Time(std::chrono::seconds(c.unix_seconds) + std::chrono::milliseconds(250));
      const ClockSlot::Scoped clock = LogClock().ScopedReplace([] { return g_fake_now; });
      Info("x");
    }
    tzset();
    const std::string path = TheFileSink().file(Severity::kInfo)->names().back();
    EXPECT_EQ(path, dir_ + "/logtest.build7.j_doe_x.log.INFO." + c.name_stamp + "." + std::to_string(Facts().pid));
    const std::string text = FileText(Severity::kInfo);
    EXPECT_EQ(text.substr(0, text.find('\n')), std::string("Log file created at: ") + c.header_stamp);
  }
}

TEST_F(LogTest, VerboseFormsWriteOnlyWhenEnabled) {
  V(1).Info("hidden");
  // The setters return an error, so false means the new value was accepted.
  ASSERT_FALSE(SetVerbosity("1"));
  V(1).Infof("shown %d", 1);
  // The result of V can be tested first, which lets a caller skip costly work when the level is
  // off. Level 2 is above the verbosity of 1.
  if (auto v = V(2)) v.Info("hidden too");
  // Verbosity is global and the fixture does not reset it.
  ASSERT_FALSE(SetVerbosity("0"));
  EXPECT_THAT(Messages(FileText(Severity::kInfo)), ::testing::ElementsAre("shown 1"));
}

TEST_F(LogTest, BacktraceAtAttachesTheStack) {
  // Names the line of the first Info call below, so the two statements must keep their distance.
  // TearDown clears the trace location.
  const int line = __LINE__ + 2;
  ASSERT_FALSE(SetTraceLocations(core::Sprintf("log_test.cc:%d", line)));
  Info("traced");
  Info("not traced");
  const std::string text = FileText(Severity::kInfo);
  // The stack follows the message after an empty line; the second call sits on another line and
  // gets none.
  EXPECT_THAT(text, HasSubstr("] traced\n\nthread "));
  EXPECT_THAT(text, HasSubstr("] not traced\n"));
}

TEST_F(LogTest, StandardLoggerBridge) {
  // The bridge takes lines of the form "file:line: message" and logs them with the given file and
  // line as the caller.
  auto logger = NewStandardLogger("warning");
  logger->Write("main.cc:12: hello\n");
  logger->Write("no colons here\n");
  logger->Write("a.cc:xx: hi\n");
  const std::string text = FileText(Severity::kWarning);
  EXPECT_THAT(text, ContainsRegex("\nW[0-9 :.]+ +[0-9]+ main.cc:12\\] hello\n"));
  EXPECT_THAT(text, HasSubstr(" ???:1] bad log format: no colons here\n"));
  EXPECT_THAT(text, HasSubstr(" a.cc:1] bad line number: a.cc:xx: hi\n"));
}

// The bridge's severity is named in any letter case; its records carry that
// severity's letter. An unknown name ends the process.
TEST_F(LogTest, StandardLoggerSeverityNamedInAnyCase) {
  const struct {
    const char* name;
    char letter;
  } cases[] = {{"info", 'I'}, {"INFO", 'I'}, {"Warning", 'W'}, {"ERROR", 'E'}, {"error", 'E'}};
  for (const auto& c : cases) NewStandardLogger(c.name)->Write(std::string("a.cc:3: ") + c.name + "\n");
  // The INFO file receives records of the higher severities too, so one read covers all the cases.
  const std::string text = FileText(Severity::kInfo);
  for (const auto& c : cases) {
    EXPECT_THAT(text, ContainsRegex(std::string("\n") + c.letter + "[0-9 :.]+ +[0-9]+ a.cc:3\\] " + c.name + "\n"))
        << c.name;
  }
  // The child gives up the capturing writer, so its message reaches the real standard error, where
  // the pattern is matched. The name is quoted as given and then in upper case, the form that was
  // looked up.
  EXPECT_EXIT(
      {
        TheStderrSink().SetWriter(nullptr);
        (void)NewStandardLogger("debug");
      },
      ::testing::ExitedWithCode(2), "panic: log.NewStandardLogger\\(\"debug\"\\): logsink: invalid severity \"DEBUG\"");
}

// A file is always new: a name that already exists is refused, and the file
// of that name keeps its content.
TEST_F(LogTest, CreateRefusesAnExistingName) {
  const std::string dir = dir_ + "/existing";
  std::filesystem::create_directories(dir);
  // One fixed time for both calls makes LogFileName predict exactly the name that Create will ask
  // for.
  const core::Time t = std::chrono::system_clock::now();
  const std::string path = dir + "/" + LogFileName("INFO", t);
  std::ofstream(path) << "kept";
  auto f = Create("INFO", t, dir);
  ASSERT_FALSE(f.ok());
  // A directory passed explicitly is the only one tried, so the refusal is reported instead of
  // falling back to another.
  EXPECT_EQ(f.error().Message(), "log: cannot create log: open " + path + ": File exists");
  EXPECT_EQ(ReadFile(path), "kept");
}

TEST_F(LogTest, CreateInAMissingDirectoryFails) {
  auto f = Create("INFO", std::chrono::system_clock::now(), dir_ + "/missing");
  ASSERT_FALSE(f.ok());
  EXPECT_THAT(f.error().Message(), StartsWith("log: cannot create log: open " + dir_ + "/missing/logtest."));
  // The init check comes before any directory is tried, so this call fails with its own message.
  g_init_begun = false;
  EXPECT_EQ(Create("INFO", std::chrono::system_clock::now()).error().Message(),
            "log: Create called before velmor.Init");
}

TEST_F(LogTest, FatalFlushesTheFilesAndAborts) {
  Info("before");
  // Taken before the child process starts, because the parent reads the same file afterwards.
  const std::string path = TheFileSink().file(Severity::kInfo)->names().back();
  EXPECT_EXIT(
      {
        TheStderrSink().SetWriter(nullptr);
        Fatalf("boom %d", 7);
      }, ::testing::KilledBySignal(SIGABRT), "boom 7");
  // Read without the flush that FileText does, so both records must already have been brought to
  // disk when the process died.
  const std::string text = ReadFile(path);
  EXPECT_THAT(text, HasSubstr("] before\n"));
  EXPECT_THAT(text, ContainsRegex("\nF[0-9 :.]+ +[0-9]+ log_test.cc:[0-9]+\\] boom 7\n\nthread [0-9]+ \\[running\\]:\n"));
}

TEST_F(LogTest, ExitEndsWithStatusOneWithoutStack) {
  // The pattern is anchored at the end, so a stack after the message would make it fail.
  EXPECT_EXIT(
      {
        TheStderrSink().SetWriter(nullptr);
        Exit("bye");
      }, ::testing::ExitedWithCode(1), "\\] bye\n$");
}

// Accepts every record and then fails to write it, which stands for a sink whose output has
// broken.
class FailingSink : public TextSink {
 public:
  EmitResult Emit(const Meta&, std::string_view) override { return {0, core::New("disk on fire")}; }
  bool Enabled(const Meta&) override { return true; }
};

TEST_F(LogTest, FirstSinkErrorEndsTheProcess) {
  // Registered inside the child, so the failing sink does not reach the tests that run later in
  // the parent.
  EXPECT_EXIT(
      {
        TheStderrSink().SetWriter(nullptr);
        static FailingSink failing;
        RegisterTextSink(failing);
        Info("lost");
      },
      ::testing::KilledBySignal(SIGABRT), "log: exiting because of error writing previous log to sinks: disk on fire");
}

}  // namespace
}  // namespace logging
