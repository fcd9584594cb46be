// The mapped count seen through a second descriptor, short count files, the
// checkpoint and restore records and the schema's registration.
#include "pellar/pellarletlib/migrationinfo.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "core/temp_dir.h"
#include "pellar/pellarletlib/migration.pb.h"

namespace migrationinfo {
namespace {

// Checks that the migration count is read live through a mapping, while the checkpoint and restore
// records are read from their files when a getter is called. The fixture gives each test a fresh
// directory and two ways to fill it: WriteCount changes the count in place, WriteFile replaces a
// whole file. A test puts its count file there first, then builds the reader with New or NewCount,
// because both refuse a missing or short file. The last test uses no directory and looks only at
// the registered schema.
class MigrationInfoTest : public ::testing::Test {
 protected:
  // The descriptor is opened on the first WriteCount, so a test that only uses WriteFile leaves it
  // at -1 with nothing to close.
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before a reader opens it.
  void WriteFile(const char* name, const std::string& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Writes the count in place, as the node agent does, through a descriptor of
  // our own.
  void WriteCount(uint32_t n) {
    // Opened once and without O_TRUNC: a mapping made earlier keeps seeing this same file, and its
    // length never drops below the mapped word.
    if (fd_ < 0) fd_ = ::open((dir_ + "/count").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd_, 0);
    // A failed assertion leaves only this helper; the calling test runs on.
    ASSERT_EQ(::pwrite(fd_, &n, sizeof n, 0), static_cast<ssize_t>(sizeof n));
  }

  core::TempDir temp_{"migrationinfo_test"};
  // Initialized from temp_, so it has to stay declared after it.
  std::string dir_ = temp_.path();
  int fd_ = -1;
};

TEST_F(MigrationInfoTest, CountFollowsTheFileWhileMapped) {
  WriteCount(0);
  core::Result<Info> info = New({WithPath(dir_)});
  ASSERT_TRUE(info.ok()) << info.error().Message();
  struct Step {
    uint32_t write;
    bool migrated;
  };
  // Only a rise is reported, and once: 0 to 1 is, the second 1 is not, and 1 to 5 gives a single
  // report. The drop to 3 is silent. The final 6 lies above both 5 and 3, so this does not settle
  // which of them is remembered.
  const Step steps[] = {{0, false}, {1, true}, {1, false}, {5, true}, {3, false}, {6, true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.write);
    WriteCount(s.write);
    // The plain read comes first and must not use up the change that CheckForMigration then
    // reports.
    EXPECT_EQ(info->NumberOfMigrations(), s.write);
    EXPECT_EQ(info->CheckForMigration(), s.migrated);
  }
}

TEST_F(MigrationInfoTest, TheDefaultDirectoryIsReplaceable) {
  // The replacement lasts as long as this object; real() below still gives the built-in directory.
  auto dir = DefaultDirectory().ScopedReplace([this] { return dir_; });
  WriteCount(7);
  core::Result<Count> count = NewCount();
  ASSERT_TRUE(count.ok()) << count.error().Message();
  EXPECT_EQ(count->NumberOfMigrations(), 7u);
  core::Result<Info> info = New();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Path(), dir_);
  // The first check already reports the 7 that was there before New, so the comparison does not
  // start from the count found at construction.
  EXPECT_TRUE(info->CheckForMigration());
  EXPECT_EQ(DefaultDirectory().real()(), "/var/velmor/session/pellarlet/migration");
}

TEST_F(MigrationInfoTest, MissingOrShortCountFilesAreRefused) {
  core::Result<Info> missing = New({WithPath(dir_)});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/count: no such file or directory");

  // Zero and three bytes are the two ends of the refused range.
  for (const std::string& bytes : {std::string(), std::string("\x01\x02\x03", 3)}) {
    SCOPED_TRACE(bytes.size());
    WriteFile("count", bytes);
    core::Result<Count> count = NewCount({CountWithPath(dir_)});
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().Message(), "migration count " + dir_ + "/count holds " + std::to_string(bytes.size()) +
                                           " bytes, fewer than 4");
  }
  // A longer file is read from its first four bytes.
  WriteFile("count", std::string("\x02\x00\x00\x00\xff\xff", 6));
  core::Result<Count> count = NewCount({CountWithPath(dir_)});
  ASSERT_TRUE(count.ok());
  // The bytes 02 00 00 00 make 2 on a little-endian host, since the count is in host byte order;
  // the two ff bytes play no part.
  EXPECT_EQ(count->NumberOfMigrations(), 2u);
  // A ready count source needs no count file in the Info's directory.
  core::Result<Info> info = New({WithPath(dir_ + "/elsewhere"), WithCount(*count)});
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->NumberOfMigrations(), 2u);
}

TEST_F(MigrationInfoTest, CheckpointAndRestoreRecords) {
  WriteCount(0);
  core::Result<Info> info = New({WithPath(dir_)});
  ASSERT_TRUE(info.ok());

  // New succeeded without the record files; a missing one shows only when its getter is called.
  core::Result<core::Time> missing = info->LatestCheckpointTime();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/checkpoints_info: no such file or directory");

  // An empty file is a valid encoding of a message with no field set, so the timestamp reads as 0
  // and gives the default time instead of an error.
  WriteFile("checkpoints_info", "");
  core::Result<core::Time> epoch = info->LatestCheckpointTime();
  ASSERT_TRUE(epoch.ok());
  EXPECT_EQ(*epoch, core::Time());

  pellar::RestoresInfo restores;
  restores.set_virtual_boot_time_offset(-7);
  restores.set_latest_restore_timestamp(1'500'000);
  WriteFile("restores_info", restores.SerializeAsString());
  EXPECT_EQ(*info->VirtualBootTimeOffset(), -7);
  // A field absent from the record reads as 0, not as an error.
  EXPECT_EQ(*info->VirtualCycleOffset(), 0);
  EXPECT_EQ(*info->VirtualMonotonicOffset(), 0);
  // Timestamps count microseconds: 1'500'000 is 1.5 seconds.
  EXPECT_EQ(*info->LatestRestoreTime(), core::Time(std::chrono::microseconds(1'500'000)));

  // Each getter reads its own field: every field set, each to its own value.
  pellar::CheckpointsInfo checkpoints;
  checkpoints.set_latest_checkpoint_timestamp(2'500'000);
  checkpoints.set_number_of_checkpoints(3);
  WriteFile("checkpoints_info", checkpoints.SerializeAsString());
  // The same message is extended, so the -7 and the 1.5 seconds set earlier are written again.
  restores.set_virtual_cycle_offset(11);
  restores.set_virtual_monotonic_offset(22);
  WriteFile("restores_info", restores.SerializeAsString());
  EXPECT_EQ(*info->LatestCheckpointTime(), core::Time(std::chrono::microseconds(2'500'000)));
  EXPECT_EQ(*info->LatestRestoreTime(), core::Time(std::chrono::microseconds(1'500'000)));
  EXPECT_EQ(*info->VirtualCycleOffset(), 11);
  EXPECT_EQ(*info->VirtualMonotonicOffset(), 22);
  EXPECT_EQ(*info->VirtualBootTimeOffset(), -7);

  // The byte ff announces a further varint byte that never comes, so the parser fails on the first
  // tag.
  WriteFile("restores_info", "\xff");
  core::Result<int64_t> bad = info->VirtualBootTimeOffset();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "proto: cannot parse " + dir_ + "/restores_info: invalid wire-format data");
}

TEST(MigrationSchemaTest, RegisteredWithItsNamesAndNumbers) {
  InitMigrationInfo();
  const auto* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("pellar/pellarletlib/migration.proto");
  // The lookup gives null for an unregistered file, so this must stop the test before the pointer
  // is used.
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "pellar");
  const auto* checkpoints = file->FindMessageTypeByName("CheckpointsInfo");
  const auto* restores = file->FindMessageTypeByName("RestoresInfo");
  ASSERT_NE(checkpoints, nullptr);
  ASSERT_NE(restores, nullptr);
  EXPECT_EQ(checkpoints->full_name(), "pellar.CheckpointsInfo");
  EXPECT_EQ(restores->full_name(), "pellar.RestoresInfo");
  EXPECT_EQ(checkpoints->FindFieldByName("latest_checkpoint_timestamp")->number(), 1);
  EXPECT_EQ(checkpoints->FindFieldByName("number_of_checkpoints")->number(), 2);
  const char* restore_fields[] = {"latest_restore_timestamp", "virtual_cycle_offset", "virtual_monotonic_offset",
                                  "virtual_boot_time_offset"};
  // The array order is the check: index i must carry number i + 1, so virtual_boot_time_offset is
  // 4. Records on disk are read by these numbers, not by name.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(restores->FindFieldByName(restore_fields[i])->number(), i + 1);
}

}  // namespace
}  // namespace migrationinfo
