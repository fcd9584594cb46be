// The machine identity reader: file paths of every PathSpec form, flags read
// at each call, the read and decode failures as one line each, and the owner
// rows.
#include "security/prodid/drelk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "base/log/log_init.h"
#include "core/temp_dir.h"
#include "logs/proto/security/prodid/core/machine_identity.pb.h"

namespace drelk {
namespace {

// The identity schema's reference record: fqdn "h", a WENDRIL_USER owner "u".
const std::string kVector = "\x0a\x01h\x12\x07\x08\x05\x32\x03\x0a\x01u";
// The innermost cause, shared by the FilePath and Owner checks, which differ in the prefixes put
// before it.
const std::string kBadPathType =
    "bad PathSpec: set customPath or set pathType to one of {LivePath, StagingPath}";

// The temporary stream is closed at the end of the statement, so the bytes are on file before the
// reader opens it. Binary mode keeps them unchanged.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class DrelkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::InitLog();
    InitDrelk();
  }
  // Flags are process-wide and outlive the fixture. FilePaths expects the default directories at
  // its start, so a value left by another test would break it. A false result from flag::Set means
  // that it succeeded.
  void TearDown() override {
    ASSERT_FALSE(flag::Set("live_velmor_machine_identity_dir", "/etc/velmormachineidentity/live"));
    ASSERT_FALSE(flag::Set("staging_velmor_machine_identity_dir", "/etc/velmormachineidentity/staging"));
  }
  core::TempDir dir_;
};

TEST_F(DrelkTest, FilePaths) {
  // Cleaning is by text alone: in "a/./b/../c" the dot goes and "b/.." cancels, leaving "a/c". A
  // ".." at the root is dropped, while a leading one in a relative path has nothing to cancel and
  // stays.
  const struct {
    std::string dir;
    std::string want;
  } custom[] = {
      {"/a/b/", "/a/b/machine_identity.pb"}, {"/a//b", "/a/b/machine_identity.pb"},
      {"a/./b/../c", "a/c/machine_identity.pb"}, {"/../x", "/x/machine_identity.pb"},
      {"../x", "../x/machine_identity.pb"},      {"", "machine_identity.pb"},
  };
  for (const auto& c : custom) EXPECT_EQ(PathSpec::Custom(c.dir).FilePath(MachineIdentityFile).value(), c.want);

  EXPECT_EQ(PathSpec().FilePath(MachineIdentityFile).value(), "/etc/velmormachineidentity/live/machine_identity.pb");
  EXPECT_EQ(PathSpec(StagingPath).FilePath(MachineIdentityFile).value(),
            "/etc/velmormachineidentity/staging/machine_identity.pb");
  // Set after the live path has already been resolved once, which shows that the directory is not
  // remembered between calls. The trailing slash must vanish in cleaning.
  ASSERT_FALSE(flag::Set("live_velmor_machine_identity_dir", dir_.path() + "/"));
  EXPECT_EQ(PathSpec().FilePath(MachineIdentityFile).value(), dir_.File("machine_identity.pb"));
  ASSERT_FALSE(flag::Set("staging_velmor_machine_identity_dir", "/s"));
  EXPECT_EQ(PathSpec(StagingPath).FilePath(MachineIdentityFile).value(), "/s/machine_identity.pb");

  // 7 matches none of the path types 0, 1 and 2, so dirPath takes its default branch.
  const PathSpec bad = PathSpec::WithPathTypeForTesting(7);
  core::Result<std::string> path = bad.FilePath(MachineIdentityFile);
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().Message(), "failed to convert PathSpec to directory path: " + kBadPathType);
  core::Result<std::string> owner = bad.Owner();
  ASSERT_FALSE(owner.ok());
  // The prefixes read from the outside in: Owner, then Proto, then FilePath, and last the cause
  // from dirPath.
  EXPECT_EQ(owner.error().Message(),
            "failed to get proto for DRELK path: failed to convert PathSpec to proto file path: "
            "failed to convert PathSpec to directory path: " +
                kBadPathType);
}

TEST_F(DrelkTest, EmptyCustomDirectoryIsTheWorkingDirectory) {
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  WriteFile(dir_.File("machine_identity.pb"), kVector);
  // The working directory belongs to the whole process, so it is changed just around the call and
  // restored before the result is asserted; a failed assertion returns early and would otherwise
  // leave later tests in the temporary directory.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  core::Result<std::string> owner = PathSpec::Custom("").Owner();
  ASSERT_EQ(chdir(here), 0);
  ASSERT_TRUE(owner.ok()) << owner.error().Message();
  EXPECT_EQ(*owner, "wendriluser/u");
}

TEST_F(DrelkTest, ReadAndDecodeFailures) {
  const std::string file = dir_.File("machine_identity.pb");
  const std::string prefix = "failed to get proto for DRELK path: ";
  const std::string type = "security_prodid.VelmorMachineIdentityProto";
  // The last row gives its length, 6, because its final byte is zero and a plain C string would
  // end before it. That row parses but lacks a required field, whereas "not a record" fails in the
  // parse itself.
  const struct {
    std::string name;
    std::optional<std::string> bytes;  // none: no file
    bool directory;
    std::string want;
  } cases[] = {
      {"missing file", std::nullopt, false, prefix + "open " + file + ": no such file or directory"},
      {"a directory", std::nullopt, true, prefix + "read " + file + ": is a directory"},
      {"not a record", "\xff\xff", false, prefix + "cannot decode " + type},
      {"owner without user name", std::string("\x12\x04\x08\x05\x32\x00", 6), false,
       prefix + "cannot decode " + type + ": missing required fields: owner.wendril_user.user_name"},
  };
  // The default PathSpec is used below, so these failures also pass through the live flag.
  ASSERT_FALSE(flag::Set("live_velmor_machine_identity_dir", dir_.path()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one path. The directory made by one row would keep the next from writing its
    // file, and remove_all clears either kind and accepts a path that does not exist.
    std::filesystem::remove_all(file);
    if (c.bytes) WriteFile(file, *c.bytes);
    if (c.directory) {
      // A directory can be opened but not read, so this row reaches the read error where the
      // missing file stops at open.
      ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    }
    testing::internal::CaptureStderr();
    core::Result<std::string> owner = PathSpec().Owner();
    // Fetching the text also ends the capture, so it comes before the fatal assertions. Empty
    // output shows that the failure is reported through the returned error alone.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(owner.ok());
    EXPECT_EQ(owner.error().Message(), c.want);
  }
}

// Goes straight to the free Owner function with parsed records, without files or flags. An
// undeclared scope is reported as INVALID, just like an absent one, and an extra field 12 does not
// disturb the owner.
TEST_F(DrelkTest, Owners) {
  const struct {
    std::string name;
    std::string record;
    std::string want;   // the owner, or
    std::string error;  // the error
  } cases[] = {
      {"empty record", "", "", "missing owner in machine identity proto"},
      {"owner without scope", std::string("\x12\x00", 2), "", "invalid DRELK owner: INVALID"},
      {"LDAP owner", "\x12\x02\x08\x03", "", "invalid DRELK owner: LDAP_USER"},
      {"undeclared scope", "\x12\x02\x08\x18", "", "invalid DRELK owner: INVALID"},
      {"no wendril_user", "\x12\x02\x08\x05", "wendriluser/", ""},
      {"vector", kVector, "wendriluser/u", ""},
      {"vector and field 12", kVector + "\x60\x01", "wendriluser/u", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    security_prodid::VelmorMachineIdentityProto record;
    // The full parse, required fields included, accepts every row: where wendril_user is absent
    // altogether, its required user_name does not count as missing.
    ASSERT_TRUE(record.ParseFromString(c.record));
    core::Result<std::string> owner = Owner(&record);
    // An empty error column marks a success row; the want column cannot serve for this, being
    // empty in the error rows.
    if (c.error.empty()) {
      ASSERT_TRUE(owner.ok()) << owner.error().Message();
      EXPECT_EQ(*owner, c.want);
    } else {
      ASSERT_FALSE(owner.ok());
      EXPECT_EQ(owner.error().Message(), c.error);
    }
  }
  core::Result<std::string> none = Owner(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "missing owner in machine identity proto");
}

// The owner does not depend on the fqdn, so bad text there must neither fail the read nor make the
// protobuf library write a complaint to stderr.
TEST_F(DrelkTest, FileWithAnFqdnThatIsNotUtf8) {
  WriteFile(dir_.File("machine_identity.pb"), "\x0a\x02\xff\xfe\x12\x07\x08\x05\x32\x03\x0a\x01u");
  testing::internal::CaptureStderr();
  core::Result<std::string> owner = PathSpec::Custom(dir_.path()).Owner();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(owner.ok()) << owner.error().Message();
  EXPECT_EQ(*owner, "wendriluser/u");
  // Looks for the library's log prefix instead of requiring empty output, so other lines on stderr
  // do not fail the test.
  EXPECT_EQ(err.find("[libprotobuf"), std::string::npos) << err;
}

}  // namespace
}  // namespace drelk
