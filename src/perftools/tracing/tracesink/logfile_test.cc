// Trace configuration, health check, opening and locking of trace log files,
// the record envelope and the log-file writer.
#include "perftools/tracing/tracesink/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/fake_clock.h"
#include "core/syserror.h"
#include "core/temp_dir.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "perftools/tracing/globalpid/globalpid.h"
#include "perftools/tracing/proto/process_info.pb.h"
#include "perftools/tracing/proto/trace_log_entry_metadata.pb.h"
#include "perftools/tracing/proto/tracerecord.pb.h"
#include "perftools/tracing/tracesink/test_support.h"
#include "perftools/tracing/tracesink/tracesink.h"
#include "util/recordio/recordio.h"

namespace tracesink {
namespace {

using perftools::tracing::ProcessInfo;
using perftools::tracing::TraceConfig;
using perftools::tracing::TraceLogEntryMetadata;
using ::testing::ElementsAre;
using testing::Config;
using testing::HoldLock;
using testing::Log;
using testing::MakeFile;
using testing::Records;
using testing::ScopedFlag;

// Typed off_t so that products such as c.mb * kMiB are computed in the file-offset type, not in
// int.
constexpr off_t kMiB = 1 << 20;

// Each test gets its own temporary directory. The log directory inside it is not created here: a
// test calls MakeDir first, or leaves it out to exercise a missing directory.
class LogFileTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Process start-up runs once however many tests call this, and it registers the log capture
    // that Log() reads.
    testing::StartProcess(InitTracesink);
    // The default sink's writer logs its first attempt from its own thread;
    // a flush waits for that attempt, so it cannot land in a test's capture.
    Default().FlushHook();
    // Discards what start-up and the first attempt logged, so tests can compare the whole capture
    // with an exact list.
    Log().Take();
  }
  // The configuration file of `config` in the test's directory.
  std::string WriteConfig(const TraceConfig& config) {
    // Lies beside the log directory, not in it, so it never matches the log name pattern and
    // survives the remove_all between table cases.
    const std::string path = dir_.path() + "/trace_config.proto";
    // The partial serialiser accepts a configuration with a required field unset, which
    // ConfigurationErrors needs to get such a file onto disk.
    testing::WriteBytes(path, config.SerializePartialAsString());
    return path;
  }
  std::string Dir() const { return dir_.path() + "/logs"; }
  std::string Name(const std::string& stem) const { return Dir() + "/" + stem; }
  // mkdir fails if the directory exists, so the table tests remove the old one before calling this
  // again.
  void MakeDir() { ASSERT_EQ(::mkdir(Dir().c_str(), 0755), 0); }

  core::TempDir dir_;
};

// Three ways to fail that the caller can tell apart: a system error for an absent file, and two
// errors without an errno for content that cannot be used.
TEST_F(LogFileTest, ConfigurationErrors) {
  core::Result<TraceConfig> missing = loadConfig(dir_.path() + "/none/trace_config.proto");
  ASSERT_FALSE(missing.ok());
  const core::SysError* sys = core::As<core::SysError>(missing.error());
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->errnum(), ENOENT);

  const std::string garbage = dir_.path() + "/garbage";
  // These bytes cannot be decoded as a message: in protobuf's varint encoding each has its
  // continuation bit set, so the first tag never ends.
  testing::WriteBytes(garbage, "\xff\xff\xff");
  core::Result<TraceConfig> undecodable = loadConfig(garbage);
  ASSERT_FALSE(undecodable.ok());
  // An undecodable file must not carry a system error, or a caller testing for ENOENT could
  // confuse it with one that is absent.
  EXPECT_EQ(core::As<core::SysError>(undecodable.error()), nullptr);

  TraceConfig partial = Config(Dir(), 4, 1);
  partial.clear_max_file_size_mb();
  core::Result<TraceConfig> incomplete = loadConfig(WriteConfig(partial));
  ASSERT_FALSE(incomplete.ok());
  EXPECT_EQ(incomplete.error().Message(), "proto: required fields not set: max_file_size_mb");
}

TEST_F(LogFileTest, ConfigurationAndTotalsAtVerbosityOne) {
  MakeDir();
  MakeFile(Name("traces.0"), 10);
  const std::string path = WriteConfig(Config(Dir(), 4, 1));
  // The same load runs at both levels; the flag returns to its old value at the end of each pass.
  for (const char* v : {"0", "1"}) {
    ScopedFlag verbosity("v", v);
    ASSERT_TRUE(loadConfig(path).ok());
    const std::vector<std::string> logged = Log().Take();
    if (std::string(v) == "0") {
      EXPECT_THAT(logged, ElementsAre());
    } else {
      // The order is part of the check: the configuration is logged first, then the totals from
      // the health check, here one file of 10 bytes.
      EXPECT_THAT(logged, ElementsAre("I:Trace configuration: version: 1 base_dir: \"" + Dir() +
                                          "\" max_file_size_mb: 1 max_active_files: 4",
                                      "I:Found 1 log files; total size 10"));
    }
  }
}

// The two limits treat equality differently. Four files with a limit of four are healthy, but a
// total equal to the size limit is not, which is why messages such as "0 > 0" are expected.
TEST_F(LogFileTest, HealthTable) {
  struct Case {
    const char* name;
    int files;
    int mb;
    std::function<void(LogFileTest&)> plant;
    std::string want;  // "" when healthy
  };
  // The last rows test the limit's arithmetic. INT_MAX files of INT_MAX MiB exceed 64 bits and
  // must still yield a huge limit, not a wrapped one. A negative size stays negative: 2 ×
  // -2147483648 × 1048576 = -4503599627370496, so even an empty directory is over it.
  const Case cases[] = {
      {"no files allowed, none present", 0, 1, [](LogFileTest&) {}, "total size of log files too big (0 > 0)"},
      {"five files over a limit of four", 4, 1,
       [](LogFileTest& t) {
         for (int i = 0; i < 5; ++i) MakeFile(t.Name("traces." + std::to_string(i)), 1);
       },
       "too many active files (5 > 4)"},
      {"exactly four files", 4, 1,
       [](LogFileTest& t) {
         for (int i = 0; i < 4; ++i) MakeFile(t.Name("traces." + std::to_string(i)), 1);
       },
       ""},
      {"total exactly at the limit", 2, 1,
       [](LogFileTest& t) {
         MakeFile(t.Name("traces.0"), kMiB);
         MakeFile(t.Name("traces.1"), kMiB);
       },
       "total size of log files too big (2097152 > 2097152)"},
      {"one byte below the limit", 2, 1,
       [](LogFileTest& t) {
         // 1048576 + 1048575 = 2097151, one below the limit of 2097152.
         MakeFile(t.Name("traces.0"), kMiB);
         MakeFile(t.Name("traces.1"), kMiB - 1);
       },
       ""},
      {"a dangling link counts as a full file", 2, 1,
       [](LogFileTest& t) {
         // The link's target does not exist, so there is no size to read. It is charged the full 1
         // MiB, which with the real file makes 2097152 and reaches the limit.
         ASSERT_EQ(::symlink("/nonexistent/target", t.Name("traces.2").c_str()), 0);
         MakeFile(t.Name("traces.0"), kMiB);
       },
       "total size of log files too big (2097152 > 2097152)"},
      {"a named file counts towards the count", 1, 1,
       [](LogFileTest& t) {
         // The suffix need not be a number: whatever matches the pattern uses up the allowance,
         // even though openLog would not create such a name.
         MakeFile(t.Name("traces.old"), 1);
         MakeFile(t.Name("traces.0"), 1);
       },
       "too many active files (2 > 1)"},
      {"a named file counts towards the size", 2, 1,
       [](LogFileTest& t) {
         MakeFile(t.Name("traces.old"), kMiB);
         MakeFile(t.Name("traces.0"), kMiB);
       },
       "total size of log files too big (2097152 > 2097152)"},
      {"other stems do not count", 1, 1,
       [](LogFileTest& t) {
         // Neither name matches "traces.*": the first has no dot, the second another stem.
         // Counting either would break the 1 MiB limit.
         MakeFile(t.Name("traces"), 5 * kMiB);
         MakeFile(t.Name("other.0"), 5 * kMiB);
       },
       ""},
      {"largest limits saturate", INT_MAX, INT_MAX,
       [](LogFileTest& t) { MakeFile(t.Name("traces.0"), kMiB); }, ""},
      {"largest size, no files allowed", 0, INT_MAX, [](LogFileTest&) {},
       "total size of log files too big (0 > 0)"},
      {"negative size limit", 2, INT_MIN, [](LogFileTest&) {},
       "total size of log files too big (0 > -4503599627370496)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty directory, so files from the previous one cannot add to its
    // count or size.
    std::filesystem::remove_all(Dir());
    MakeDir();
    c.plant(*this);
    const core::Error err = tracingdHealthy(Config(Dir(), c.files, c.mb));
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
}

// With no basename set, the pattern uses "traces". Sorting is by text, not by number, so
// "traces.10" comes before "traces.2".
TEST_F(LogFileTest, NamesWithoutBasenameAndAnySuffix) {
  MakeDir();
  MakeFile(Name("traces.10"), 1);
  MakeFile(Name("traces.2"), 1);
  MakeFile(Name("traces.old"), 1);
  MakeFile(Name("traces"), 1);
  core::Result<std::vector<std::string>> names = logFiles(Config(Dir(), 4, 1));
  ASSERT_TRUE(names.ok());
  EXPECT_THAT(*names, ElementsAre(Name("traces.10"), Name("traces.2"), Name("traces.old")));
  TraceConfig other = Config(Dir(), 4, 1);
  other.set_log_basename("other");
  // No match is a successful empty list, not an error.
  EXPECT_THAT(*logFiles(other), ElementsAre());
}

// The outcome of one openLog: the file's name, or the error's text.
struct Opened {
  std::string name;
  off_t position = -1;
  std::string error;
};

// Covers the order of choices in openLog: the health check may refuse first, then an unlocked file
// within the size limit is reused, and failing that a free number is created, starting at the
// random one.
TEST_F(LogFileTest, OpeningTable) {
  struct Case {
    const char* name;
    int files;
    int mb;
    uint64_t random;
    // Descriptors put in the vector keep their locks through the openLog call; the loop closes
    // them afterwards.
    std::function<void(LogFileTest&, std::vector<int>&)> plant;  // may hold locks
    std::string want_name;                                       // relative to Dir()
    off_t want_position;
    std::string want_error;
  };
  // Stands in for other processes: these locks belong to the open descriptor, so they conflict
  // with openLog's lock even within this one process.
  const auto lockAll = [](LogFileTest& t, std::vector<int>& held, std::initializer_list<const char*> names) {
    for (const char* n : names) held.push_back(HoldLock(t.Name(n)));
  };
  const Case cases[] = {
      {"empty directory: created at the random start", 10, 1, 5, [](LogFileTest&, std::vector<int>&) {},
       "traces.5", 0, ""},
      {"the start name taken: the next free number", 10, 1, 5,
       [&](LogFileTest& t, std::vector<int>& held) {
         // The file must be locked as well as present. Unlocked, its single byte would make it a
         // candidate for reuse and no new number would be sought.
         MakeFile(t.Name("traces.5"), 1);
         lockAll(t, held, {"traces.5"});
       },
       "traces.6", 0, ""},
      {"the next free number wraps around", 3, 1, 2,
       [&](LogFileTest& t, std::vector<int>& held) {
         // With a limit of three the numbers are 0 to 2, so the search from 2 goes on to 0.
         MakeFile(t.Name("traces.2"), 1);
         lockAll(t, held, {"traces.2"});
       },
       "traces.0", 0, ""},
      {"a small unlocked file is reused at its end", 4, 1, 0,
       [&](LogFileTest& t, std::vector<int>& held) {
         // Four files already meet the limit, so nothing can be created and the one left unlocked
         // must be found. Position 100 shows that new records go after the old ones.
         for (const char* n : {"traces.0", "traces.1", "traces.2", "traces.3"}) MakeFile(t.Name(n), 100);
         lockAll(t, held, {"traces.0", "traces.1", "traces.3"});
       },
       "traces.2", 100, ""},
      {"a file larger than the limit is never reused", 3, 1, 0,
       [](LogFileTest& t, std::vector<int>&) { MakeFile(t.Name("traces.0"), kMiB + 1); }, "traces.1", 0, ""},
      {"a file exactly at the limit is reused", 3, 1, 0,
       [](LogFileTest& t, std::vector<int>&) { MakeFile(t.Name("traces.0"), kMiB); }, "traces.0", kMiB, ""},
      {"every file locked at the count limit", 2, 1, 0,
       [&](LogFileTest& t, std::vector<int>& held) {
         // Two files of one byte pass the health check, so the refusal comes from finding neither
         // a file to reuse nor room for another.
         MakeFile(t.Name("traces.0"), 1);
         MakeFile(t.Name("traces.1"), 1);
         lockAll(t, held, {"traces.0", "traces.1"});
       },
       "", -1, "maximum number of files already in use"},
      {"locked files and one over the size limit", 3, 1, 0,
       [&](LogFileTest& t, std::vector<int>& held) {
         // The total is 1048579 bytes, well under 3 MiB, so this is healthy too. The unlocked file
         // is one byte too large to reuse, and the count is at its limit.
         MakeFile(t.Name("traces.0"), 1);
         MakeFile(t.Name("traces.1"), 1);
         MakeFile(t.Name("traces.2"), kMiB + 1);
         lockAll(t, held, {"traces.0", "traces.1"});
       },
       "", -1, "maximum number of files already in use"},
      {"every file over the size limit: the health check answers", 2, 1, 0,
       [](LogFileTest& t, std::vector<int>&) {
         // 2 × 1048577 = 2097154 exceeds 2097152, so loading the configuration already fails and
         // the message carries the health check's reason.
         MakeFile(t.Name("traces.0"), kMiB + 1);
         MakeFile(t.Name("traces.1"), kMiB + 1);
       },
       "", -1, "tracingd is unhealthy: total size of log files too big (2097154 > 2097152)"},
      {"a named file is never a created name", 2, 1, 0,
       [&](LogFileTest& t, std::vector<int>& held) {
         MakeFile(t.Name("traces.old"), 1);
         lockAll(t, held, {"traces.old"});
       },
       "traces.0", 0, ""},
      {"a planted link and a named pipe are skipped", 4, 1, 2,
       [&](LogFileTest& t, std::vector<int>&) {
         // An empty regular file outside the log directory. If the link were followed, it would
         // look like a small unlocked log, and its size is checked after the loop.
         MakeFile(t.dir_.path() + "/outside", 0);
         ASSERT_EQ(::symlink((t.dir_.path() + "/outside").c_str(), t.Name("traces.0").c_str()), 0);
         ASSERT_EQ(::mkfifo(t.Name("traces.1").c_str(), 0666), 0);
       },
       "traces.2", 0, ""},
  };
  // Under this mask a plain create with mode 0666 would give 0644, so the mode check below passes
  // only if openLog gets past the mask.
  const mode_t oldMask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Dir());
    // Removed separately because it lies outside Dir(). The check after the loop needs this file,
    // so the case that plants it must stay last in the table.
    std::filesystem::remove(dir_.path() + "/outside");
    MakeDir();
    std::vector<int> held;
    c.plant(*this, held);
    // Fixes the first number tried for this case; the previous source returns when the guard
    // leaves scope.
    auto random = RandomOp().ScopedReplace([&] { return c.random; });
    core::Result<openedLog> opened = openLog(WriteConfig(Config(Dir(), c.files, c.mb)));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().Message(), c.want_error);
    } else {
      ASSERT_TRUE(opened.ok()) << opened.error().Message();
      EXPECT_EQ(opened->name, Name(c.want_name));
      EXPECT_EQ(opened->maxFileSize, c.mb * kMiB);
      // Seeking by zero from the current position reads the offset without moving it.
      EXPECT_EQ(::lseek(opened->f.get(), 0, SEEK_CUR), c.want_position);
      struct stat st {};
      ASSERT_EQ(::stat(opened->name.c_str(), &st), 0);
      // In this table a success at position 0 is a newly created file. Reused ones keep the 0644
      // that MakeFile gave them, so their mode is not checked.
      if (c.want_position == 0) {
        EXPECT_EQ(st.st_mode & 0777, 0666u);
      }
      // Looks through a second descriptor while `opened` still owns the first, since closing that
      // one would release the lock.
      EXPECT_TRUE(testing::Locked(opened->name));
    }
    for (int fd : held) ::close(fd);
  }
  ::umask(oldMask);
  struct stat outside {};
  ASSERT_EQ(::stat((dir_.path() + "/outside").c_str(), &outside), 0);
  // Nothing was written through the planted link.
  EXPECT_EQ(outside.st_size, 0);
}

TEST_F(LogFileTest, LockedFileIsSkippedWithANoteAtVerbosityOne) {
  MakeDir();
  MakeFile(Name("traces.0"), 1);
  const int held = HoldLock(Name("traces.0"));
  ScopedFlag verbosity("v", "1");
  // Starts at 1, so the new file is traces.1 without a search, and the note about traces.0 comes
  // from the attempt to reuse it.
  auto random = RandomOp().ScopedReplace([] { return uint64_t{1}; });
  core::Result<openedLog> opened = openLog(WriteConfig(Config(Dir(), 2, 1)));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->name, Name("traces.1"));
  // Contains rather than an exact list, because this verbosity also logs the configuration and the
  // totals.
  EXPECT_THAT(Log().Take(), ::testing::Contains("I:Failed locking " + Name("traces.0") +
                                                ": lockf: resource temporarily unavailable"));
  ::close(held);
}

// MakeDir is left out on purpose. A missing directory lists as no files and passes the health
// check, so the failure appears when creating, without the "tracingd is unhealthy" prefix.
TEST_F(LogFileTest, MissingDirectoryFailsCreation) {
  core::Result<openedLog> opened = openLog(WriteConfig(Config(Dir(), 2, 1)));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().Message(), "failed creating new file");
}

TEST_F(LogFileTest, RecordEnvelope) {
  // The fake clock sets the time that buildRecord stamps. Its quarter second is exact in binary,
  // so the timestamp can be compared for equality below.
  core::FakeClock clock(core::Time(std::chrono::nanoseconds(1'700'000'000'250'000'000)));
  ProcessInfo info;
  info.set_hostname("h");
  core::Result<std::string> described =
      buildRecord(ProcessInfo::kMessageSetExtensionFieldNumber, info);
  ASSERT_TRUE(described.ok());
  EXPECT_EQ(described->substr(0, 7), std::string("\x0b\x10\xbd\xe3\xf8\x02\x1a", 7));

  TraceRecord record;
  record.set_rpc_id(1);
  record.set_global_id(2);
  core::Result<std::string> traced = buildRecord(TraceRecord::kMessageSetExtensionFieldNumber, record);
  ASSERT_TRUE(traced.ok());
  // This prefix differs from the earlier one although only the payload changed, so the payload's
  // item comes first in the encoded set and the metadata after it.
  EXPECT_EQ(traced->substr(0, 7), std::string("\x0b\x10\xfe\xf0\xf2\x02\x1a", 7));

  proto2::bridge::MessageSet set;
  // Decoding the whole set shows that payload and metadata can each be found by its own extension.
  ASSERT_TRUE(set.ParseFromString(*traced));
  EXPECT_EQ(set.GetExtension(TraceRecord::message_set_extension).rpc_id(), 1u);
  const TraceLogEntryMetadata& metadata = set.GetExtension(TraceLogEntryMetadata::message_set_extension);
  EXPECT_EQ(metadata.timestamp(), 1'700'000'000.0 + 0.25);
  EXPECT_EQ(metadata.global_process_id(), globalpid::Get());

  // Drops a required field while the rest stays valid, so the refusal must name just that one.
  record.clear_rpc_id();
  core::Result<std::string> refused = buildRecord(TraceRecord::kMessageSetExtensionFieldNumber, record);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "missing required fields: rpc_id");
}

TEST_F(LogFileTest, NewFileHoldsTheProcessDescriptionThenRollsOver) {
  MakeDir();
  core::Result<openedLog> opened = openLog(WriteConfig(Config(Dir(), 4, 1)));
  ASSERT_TRUE(opened.ok());
  // Copied before `opened` is moved into the log file, as the records are read back by name later.
  const std::string name = opened->name;
  logFile file(std::move(*opened));
  ASSERT_FALSE(writeProcessInfo(file.writer(), "description"));
  // Readable while the file is still open, because writeProcessInfo flushes.
  EXPECT_THAT(Records(name), ElementsAre("description"));

  // Ten records hold 1024000 bytes, under the 1048576 limit; the eleventh brings the payload to
  // 1126400.
  const std::string big(100 * 1024, 'x');
  int written = 0;
  // The limit is tested between records, so the record that crosses it is still written whole to
  // this file.
  while (!file.shouldRolloverNewFile()) {
    ASSERT_FALSE(file.writeRecord(big));
    ++written;
  }
  EXPECT_EQ(written, 11);  // the eleventh takes the count past 1048576 bytes, and is written
  ASSERT_FALSE(file.close());
  EXPECT_FALSE(file.isOpen());
  // The description plus eleven large records: close wrote out what was still buffered.
  EXPECT_EQ(Records(name).size(), 12u);
}

TEST_F(LogFileTest, FlushOverAFailingOutput) {
  // On Linux, writes to /dev/full fail for lack of space. The struct is filled by hand, bypassing
  // openLog and its lock.
  openedLog full{core::UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)), "/dev/full", kMiB};
  ASSERT_TRUE(full.f.valid());
  logFile file(std::move(full));
  // With no record written there is nothing to flush, so the failing device is not touched and
  // nothing is logged.
  EXPECT_FALSE(file.flush());
  EXPECT_THAT(Log().Take(), ElementsAre());

  // Succeeds because the record is only buffered; the device's error first shows in the flush.
  ASSERT_FALSE(file.writeRecord("record"));
  const core::Error err = file.flush();
  ASSERT_TRUE(err);
  EXPECT_THAT(Log().Take(), ElementsAre("E:recordio.Flush: " + err.Message()));
  // A failed flush does not clear the pending state, so calling again tries again and fails again
  // instead of reporting success.
  EXPECT_TRUE(file.flush());  // still owed
  Log().Take();
  // close flushes once more and returns that error, but releases the descriptor all the same.
  EXPECT_EQ(file.close().Message(), err.Message());
  EXPECT_FALSE(file.isOpen());
}

}  // namespace
}  // namespace tracesink
