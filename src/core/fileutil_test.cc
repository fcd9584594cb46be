/*
 * Runs the path helpers on fixed tables, and the file operations on real files below a temporary
 * directory that each test makes for itself. Error cases compare the whole message, so they pin
 * the operation, the path and the system's text together. File sizes are chosen to get past a
 * single read buffer, and an empty file covers the case where nothing is mapped.
 */
#include "core/fileutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/temp_dir.h"

namespace core {
namespace {

TEST(CleanPathTest, Table) {
  struct Case { const char* in; const char* want; };
  const Case cases[] = {
      {"/home/u/S1-output.txt", "/home/u/S1-output.txt"}, {"/home//u/./x", "/home/u/x"},
      {"/home/u/../../etc/x", "/etc/x"}, {"/../x", "/x"}, {"a/../../b", "../b"}, {"", "."},
      {"/", "/"}, {"a/", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(FileUtilTest, ModeTextAndDirPart) {
  EXPECT_EQ(ModeText(0644), "-rw-r--r--");
  EXPECT_EQ(ModeText(0700), "-rwx------");
  EXPECT_EQ(DirPart("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(DirPart("c.txt"), "");
  EXPECT_EQ(DirPart("/c"), "/");
}

TEST(ReadFileTest, WholeContentOrTheSystemError) {
  const TempDir temp("readfile_test");
  const std::string& root = temp.path();
  // With 20003 bytes the content needs more than two fills of ReadFile's 8192-byte buffer, so the
  // appending loop is tested.
  const std::string content = std::string(20000, 'y') + "end";
  std::ofstream(root + "/f", std::ios::binary) << content;
  EXPECT_EQ(*ReadFile(root + "/f"), content);
  EXPECT_EQ(ReadFile(root + "/missing").error().Message(), "open " + root + "/missing: no such file or directory");
  // Opening a directory read-only succeeds; it is the read that fails, hence the "read" prefix.
  EXPECT_EQ(ReadFile(root).error().Message(), "read " + root + ": is a directory");
}

TEST(MkdirAllTest, CreatesParentsAndReportsFiles) {
  const TempDir temp("mkdirall");
  const std::string& root = temp.path();
  EXPECT_FALSE(MkdirAll(root + "/a/b/c", 0777));
  struct stat st;
  ASSERT_EQ(stat((root + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(MkdirAll(root + "/a/b", 0777));  // already there
  std::ofstream(root + "/file") << "x";
  Error err = MkdirAll(root + "/file/sub", 0777);
  ASSERT_TRUE(err);
  // The message names the parent, not the path asked for: the recursion meets the plain file first
  // and its error is passed up unchanged.
  EXPECT_EQ(err.Message(), "mkdir " + root + "/file: not a directory");
}

TEST(MappedFileTest, MapsWholeFilesAndReportsOpenErrors) {
  const TempDir temp("mapped_file_test");
  const std::string& root = temp.path();
  const std::string content = std::string(70000, 'x') + "end";
  std::ofstream(root + "/full") << content;
  std::ofstream(root + "/empty").flush();

  auto full = MappedFile::Open(root + "/full");
  ASSERT_TRUE(full.ok()) << full.error().Message();
  EXPECT_EQ(full->bytes(), content);
  // Moving hands the mapping over; the moved-from object is empty.
  MappedFile moved = std::move(*full);
  EXPECT_EQ(moved.bytes().substr(70000), "end");
  EXPECT_TRUE(full->bytes().empty());

  auto empty = MappedFile::Open(root + "/empty");
  ASSERT_TRUE(empty.ok());
  // Size zero skips mmap, so the view is built from a null pointer and length 0.
  EXPECT_TRUE(empty->bytes().empty());

  auto missing = MappedFile::Open(root + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + root + "/missing: no such file or directory");
}

}  // namespace
}  // namespace core
