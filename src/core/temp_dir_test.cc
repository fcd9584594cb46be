#include "core/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "core/scoped_env.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// The directory is made in $TMPDIR and goes with everything in it: nested
// directories, files and a link, which is not followed.
TEST(TempDirTest, MadeInTmpdirAndRemovedWithItsContent) {
  const TempDir base("temp_dir_base");
  const fs::path outside = fs::path(base.path()) / "outside";
  std::ofstream(outside) << "kept";
  std::string path;
  {
    const ScopedEnv tmpdir("TMPDIR", base.path().c_str());
    const TempDir dir("temp_dir_test");
    path = dir.path();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(base.path()));
    EXPECT_EQ(fs::path(path).filename().string().rfind("temp_dir_test.", 0), 0u) << path;
    fs::create_directories(path + "/a/b");
    std::ofstream(path + "/a/b/f") << "x";
    fs::create_symlink(outside, path + "/link");
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(outside));
}

// A forked child that ends its copy (as exit() does for a static or a death
// test's fixture) leaves the parent's directory; the parent's end removes it.
TEST(TempDirTest, ForkedChildLeavesTheParentsDirectory) {
  std::optional<TempDir> dir;
  dir.emplace("temp_dir_fork");
  const std::string path = dir->path();
  std::ofstream(path + "/f") << "x";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dir.reset();
    _exit(fs::exists(path + "/f") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(path + "/f"));
  dir.reset();
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace core
