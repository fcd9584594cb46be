#include "offline/external/base/file/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/temp_dir.h"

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

}  // namespace
}  // namespace file
