#include "offline/external/base/file/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/hooks/security_hooks.h"
#include "core/format.h"
#include "core/temp_dir.h"
#include "offline/external/base/log/log.h"

namespace file {
namespace {

TEST(FromStrTest, CreatesReplacesAndKeepsMode) {
  const core::TempDir temp("fromstr");
  const std::string& dir = temp.path();
  const std::string path = dir + "/sub/S1-output.txt";
  ASSERT_FALSE(FromStr("first, longer text\n", path));
  EXPECT_EQ(temp.Read("sub/S1-output.txt"), "first, longer text\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  chmod(path.c_str(), 0600);
  ASSERT_FALSE(FromStr("second\n", path));
  EXPECT_EQ(temp.Read("sub/S1-output.txt"), "second\n");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ofstream(dir + "/plain") << "x";
  core::Error err = FromStr("x", dir + "/plain/S1-output.txt");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir " + dir + "/plain: not a directory");
}

// The missing directories are made with 0777 before the mask; a failure to
// make them or to write the file is recorded with the file's path and the
// error, which is returned as it is.
TEST(FromStrTest, DirectoriesAndTheRecordsOfFailures) {
  const core::TempDir temp("fromstr-log");
  auto closer = extlog::OutputToFile(temp.File("prendix.log"));
  ASSERT_TRUE(closer.ok()) << closer.error().Message();
  const mode_t mask = [] {
    mode_t m = umask(0);
    umask(m);
    return m;
  }();
  ASSERT_FALSE(FromStr("x", temp.File("a/b/S1-output.txt")));
  for (const char* dir : {"a", "a/b"}) {
    struct stat st {};
    ASSERT_EQ(stat(temp.File(dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0777u & ~mask) << dir;
  }
  std::ofstream(temp.File("plain")) << "x";
  const core::Error mkdir_failed = FromStr("x", temp.File("plain/S1-output.txt"));
  std::filesystem::create_directory(temp.File("S2-output.txt"));
  const core::Error write_failed = FromStr("x", temp.File("S2-output.txt"));
  ASSERT_FALSE((*closer)());
  ASSERT_TRUE(mkdir_failed);
  ASSERT_TRUE(write_failed);
  const std::string log = temp.Read("prendix.log");
  for (const std::string& want :
       {std::string("[ERROR] "), "Failed creating dir-path for file to write to ### filepath=" + temp.File("plain/S1-output.txt") +
                         ", error=" + mkdir_failed.Message() + "\n",
        "Failed writing file ### filepath=" + temp.File("S2-output.txt") + ", error=" + write_failed.Message() +
            "\n"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  EXPECT_EQ(log.find("[INFO]"), std::string::npos) << log;
}

constexpr char kOld[] = "the earlier summary\n";
constexpr char kNew[] = "the new summary, longer than the earlier one\n";

// A directory holding one summary written earlier, with a file policy that
// tests set per case.
class ReplaceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { securityhooks::InitSecurityHooks(); }
  void SetUp() override {
    std::ofstream(path_) << kOld;
    chmod(path_.c_str(), 0640);
  }
  void TearDown() override { securityhooks::RegisterFilePolicy(nullptr); }

  // Refuses the file operation `op` on paths for which `match` holds.
  void Refuse(int64_t op, std::function<bool(std::string_view)> match) {
    securityhooks::RegisterFilePolicy(
        [op, match](int, std::string_view path, int64_t seen, const std::vector<std::string>&) -> core::Error {
          if (seen == op && match(path)) return core::New("refused");
          return {};
        });
  }
  // The names in the directory, sorted: a temporary file left behind shows.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(temp_.path(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  mode_t Mode() const {
    struct stat st {};
    stat(path_.c_str(), &st);
    return st.st_mode & 07777;
  }

  core::TempDir temp_{"replace"};
  std::string path_ = temp_.File("S1-output.txt");
};

// What is at the path is refused before anything is written; it stays.
TEST_F(ReplaceTest, RefusedTargetsStayAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;  // after "<path>: "
  };
  const Case cases[] = {
      {"a directory",
       [&] {
         std::filesystem::remove(path_);
         std::filesystem::create_directory(path_);
       },
       "open %s: is a directory"},
      {"a named pipe",
       [&] {
         std::filesystem::remove(path_);
         mkfifo(path_.c_str(), 0644);
       },
       "open %s: not a regular file"},
      {"a file the process may not open for writing",
       [&] {
         Refuse(hooks::OpenOp, [&](std::string_view p) { return p == path_; });
       },
       "open %s: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path_);
    SetUp();
    c.setup();
    const auto type = std::filesystem::symlink_status(path_).type();
    core::Error err = FromStr(kNew, path_);
    securityhooks::RegisterFilePolicy(nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), core::Sprintf(c.error, path_));
    EXPECT_EQ(std::filesystem::symlink_status(path_).type(), type);
    if (type == std::filesystem::file_type::regular) {
      EXPECT_EQ(temp_.Read("S1-output.txt"), kOld);
    }
    EXPECT_EQ(Names(), std::vector<std::string>{"S1-output.txt"});
  }
}

// Permission bits refuse only a process they bind: root may write a read-only
// file, and so it is replaced (keeping its mode), as writing it in place
// would have done.
TEST_F(ReplaceTest, ReadOnlyFileIsRefusedUnlessTheProcessMayWriteIt) {
  chmod(path_.c_str(), 0444);
  core::Error err = FromStr(kNew, path_);
  if (geteuid() == 0) {
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(temp_.Read("S1-output.txt"), kNew);
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "open " + path_ + ": permission denied");
    EXPECT_EQ(temp_.Read("S1-output.txt"), kOld);
  }
  EXPECT_EQ(Mode(), 0444u);
  EXPECT_EQ(Names(), std::vector<std::string>{"S1-output.txt"});
}

// A save that fails at any step after the checks removes its temporary file
// and leaves the earlier summary whole, with its permission.
TEST_F(ReplaceTest, FailureAtAnyStepLeavesTheEarlierSummary) {
  const std::string temporary_prefix = temp_.File(".S1-output.txt.");
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error_start, error_end;
    rlim_t file_size_limit;  // bytes a file may grow to in this process; 0 for no limit
  };
  const Case cases[] = {
      {"the temporary file cannot be made",
       [&] {
         Refuse(hooks::OpenOp, [&](std::string_view p) { return p.starts_with(temporary_prefix); });
       },
       "open " + temporary_prefix, ".tmp: refused", 0},
      // The write stops at the file-size limit after some bytes went out.
      {"the write fails part way", [] {}, "write " + path_ + ": file too large", "", 10},
      {"the rename is refused",
       [&] { Refuse(hooks::RenameOp, [&](std::string_view p) { return p == path_; }); },
       "rename " + temporary_prefix, ".tmp " + path_ + ": refused", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const bool limit_size = c.file_size_limit > 0;
    struct rlimit saved {};
    struct sigaction ignore {}, saved_action {};
    if (limit_size) {
      ignore.sa_handler = SIG_IGN;
      ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved_action), 0);
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
      struct rlimit small = saved;
      small.rlim_cur = c.file_size_limit;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    core::Error err = FromStr(kNew, path_);
    if (limit_size) {
      setrlimit(RLIMIT_FSIZE, &saved);
      sigaction(SIGXFSZ, &saved_action, nullptr);
    }
    securityhooks::RegisterFilePolicy(nullptr);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.error_start)) << err.Message();
    EXPECT_TRUE(err.Message().ends_with(c.error_end)) << err.Message();
    EXPECT_EQ(temp_.Read("S1-output.txt"), kOld);
    EXPECT_EQ(Mode(), 0640u);
    EXPECT_EQ(Names(), std::vector<std::string>{"S1-output.txt"});
  }
}

// A summary reached through a symbolic link is replaced where the link
// points; the link stays.
TEST_F(ReplaceTest, SymbolicLinkKeepsPointingAtTheNewText) {
  const std::string elsewhere = temp_.File("kept");
  std::filesystem::rename(path_, elsewhere);
  std::filesystem::create_symlink("kept", path_);
  ASSERT_FALSE(FromStr(kNew, path_));
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(temp_.Read("kept"), kNew);
  EXPECT_EQ(Names(), (std::vector<std::string>{"S1-output.txt", "kept"}));
}

}  // namespace
}  // namespace file
