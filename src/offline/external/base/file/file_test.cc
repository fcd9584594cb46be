#include "offline/external/base/file/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace file {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(FromStrTest, CreatesReplacesAndKeepsMode) {
  char tmpl[] = "/tmp/fromstr.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/sub/S1-output.txt";
  ASSERT_FALSE(FromStr("first, longer text\n", path));
  EXPECT_EQ(Read(path), "first, longer text\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  chmod(path.c_str(), 0600);
  ASSERT_FALSE(FromStr("second\n", path));
  EXPECT_EQ(Read(path), "second\n");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ofstream(dir + "/plain") << "x";
  core::Error err = FromStr("x", dir + "/plain/S1-output.txt");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir " + dir + "/plain: not a directory");
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace file
