// The trace sink: the start-up hook's choices, the tracingd writer with its
// files, retry and flush, the queue and its drop reports, and the replacement
// destination with its filter.
#include "perftools/tracing/tracesink/tracesink.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/scoped_env.h"
#include "core/temp_dir.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "perftools/tracing/proto/process_info.pb.h"
#include "perftools/tracing/proto/tracerecord.pb.h"
#include "perftools/tracing/tracesink/logfile.h"
#include "perftools/tracing/tracesink/test_support.h"

namespace tracesink {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::Config;
using testing::Log;
using testing::Record;
using testing::Records;
using testing::ScopedFlag;

// Drives sinks on a manual clock and checks what they log, count and write to files in a temporary
// directory. Each test points the config flag at a real or missing file, calls StartUp where it
// needs a writer, and feeds records in. The writer runs on its own thread, so FlushHook serves as
// the meeting point: once it returns, the first attempt to open a file and the records queued
// earlier have been dealt with. Log().Take() empties the captured messages, so each check sees
// only those logged since the one before.
uint64_t RpcIdOf(const std::string& bytes) {
  proto2::bridge::MessageSet set;
  EXPECT_TRUE(set.ParseFromString(bytes));
  return set.GetExtension(TraceRecord::message_set_extension).rpc_id();
}

// The messages that contain `needle`.
std::vector<std::string> Matching(const std::vector<std::string>& messages, std::string_view needle) {
  std::vector<std::string> out;
  for (const std::string& m : messages) {
    if (m.find(needle) != std::string::npos) out.push_back(m);
  }
  return out;
}

// The process brought up, and sinks on a manual clock. It makes no
// directory: a death test's child ends without destructors, so the death
// tests use this fixture, not SinkTest.
class SinkProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::StartProcess(InitTracesink);
    // Drops the messages of the process start, which would upset the exact log checks.
    Log().Take();
  }

  // A sink whose flush-hook registrations are counted and whose writer runs
  // on the manual clock (held at `gate` when one is given).
  std::unique_ptr<Sink> NewSink(testing::Gate* gate = nullptr) {
    Sink::Options options;
    options.clock = &clock_;
    // The hook itself is discarded and only counted, so tests call FlushHook directly. The sink
    // keeps pointers into the fixture and must be destroyed before it.
    options.onFlush = [this](std::function<void()>) { ++flushHooks_; };
    if (gate != nullptr) options.beforeTake = [gate] { gate->Pass(); };
    return std::make_unique<Sink>(std::move(options));
  }

  testing::ManualClock clock_;
  int flushHooks_ = 0;
  // Both variables are cleared first, so the environment the tests are run in cannot change the
  // destination chosen.
  core::ScopedEnv diskless_{"VELMOR_DISKLESS_MODE", nullptr};
  core::ScopedEnv handle_{"PELLAR_TASK_HANDLE", nullptr};
};

using SinkDeathTest = SinkProcessTest;

class SinkTest : public SinkProcessTest {
 protected:
  std::string WriteConfig(const perftools::tracing::TraceConfig& config) {
    const std::string path = dir_.path() + "/trace_config.proto";
    testing::WriteBytes(path, config.SerializePartialAsString());
    return path;
  }
  std::string LogDir() {
    const std::string dir = dir_.path() + "/logs";
    std::filesystem::create_directories(dir);
    return dir;
  }
  std::vector<std::string> LogNames() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(LogDir())) names.push_back(entry.path());
    // Directory iteration has no defined order; sorting lets tests rely on the positions of the
    // names.
    std::sort(names.begin(), names.end());
    return names;
  }

  core::TempDir dir_;
};

TEST_F(SinkTest, StartUpOnAWorkstationWithoutConfiguration) {
  for (const char* v : {"0", "1"}) {
    SCOPED_TRACE(v);
    ScopedFlag verbosity("v", v);
    ScopedFlag config("trace_log_config_file", dir_.path() + "/missing/trace_config.proto");
    std::unique_ptr<Sink> sink = NewSink();
    sink->StartUp();
    // The writer tries to open its file before it takes any element, so after this flush the
    // outcome and its messages are settled.
    sink->FlushHook();
    // On although no file is open: a started writer is enough.
    EXPECT_TRUE(sink->TracingIsOn());
    EXPECT_EQ(sink->tracingdOn(), 0);
    const std::vector<std::string> logged = Log().Take();
    if (std::string(v) == "1") {
      EXPECT_THAT(logged, Contains("I:Starting tracingd dravel tracing"));
      EXPECT_THAT(logged, Contains(StartsWith("I:Failed loading config; disabling tracing: open ")));
    } else {
      EXPECT_THAT(logged, IsEmpty());
    }
  }
}

TEST_F(SinkTest, StartUpInAClusterTaskWarnsAndRetriesEveryFiveMinutes) {
  // Not a valid handle, but any value that is not empty counts as a cluster task, so the missing
  // config is logged as a warning rather than a verbose message.
  core::ScopedEnv handle("PELLAR_TASK_HANDLE", "not-a-handle");
  ScopedFlag verbosity("v", "1");
  const std::string path = dir_.path() + "/trace_config.proto";
  ScopedFlag config("trace_log_config_file", path);
  std::unique_ptr<Sink> sink = NewSink();
  sink->StartUp();
  sink->FlushHook();
  const std::vector<std::string> logged = Log().Take();
  EXPECT_THAT(logged, Contains(StartsWith("W:pellarletlib: \"not-a-handle\" does not match")));
  EXPECT_THAT(logged, Contains(StartsWith("W:Failed loading config; disabling tracing: open ")));

  WriteConfig(Config(LogDir(), 4, 1));
  // One second short of the 300-second retry interval: the config is readable by now, yet the
  // writer must not have looked again.
  clock_.Advance(std::chrono::seconds(299));
  EXPECT_EQ(sink->tracingdOn(), 0);
  EXPECT_THAT(Matching(Log().Take(), "Writing trace records"), IsEmpty());
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(sink->tracingdOn(), 1);
  ASSERT_EQ(LogNames().size(), 1u);
  EXPECT_THAT(Log().Take(), Contains("I:Writing trace records to " + LogNames()[0]));
}

TEST_F(SinkTest, DisklessChoices) {
  struct Case {
    const char* name;
    const char* diskless;
    const char* handle;
    bool on;
  };
  // Only the pair of diskless mode and a task handle turns tracing off; each of the other rows
  // breaks one half of it.
  const Case cases[] = {
      {"diskless in a cluster task", "true", "1.job.user.2", false},
      {"diskless outside a cluster task", "true", nullptr, true},
      {"empty value counts as unset", "", "1.job.user.2", true},
      {"not diskless in a cluster task", "false", "1.job.user.2", true},
  };
  // The config is missing throughout, so the result depends on whether a writer was started and
  // not on a file.
  ScopedFlag config("trace_log_config_file", dir_.path() + "/missing");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::ScopedEnv diskless("VELMOR_DISKLESS_MODE", c.diskless), handle("PELLAR_TASK_HANDLE", c.handle);
    std::unique_ptr<Sink> sink = NewSink();
    sink->StartUp();
    EXPECT_EQ(sink->TracingIsOn(), c.on);
    const std::vector<std::string> logged = Log().Take();
    if (!c.on) {
      EXPECT_THAT(logged, Contains("W:No tracingd or envelope; disabling tracing"));
      sink->WriteRecord(Record(1));
      // Without a queue WriteRecord returns before it registers the flush hook.
      EXPECT_EQ(flushHooks_, 0);
      EXPECT_THAT(Log().Take(), IsEmpty());
    }
    // Destroying the sink joins its writer, so late messages about the missing config land before
    // the Take below and not in the next case.
    sink.reset();
    Log().Take();
  }
}

TEST_F(SinkDeathTest, MalformedDisklessModeEndsTheProcess) {
  // Runs the child by starting the test binary afresh instead of only forking, which matters in a
  // process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  core::ScopedEnv diskless("VELMOR_DISKLESS_MODE", "yes");
  // No task handle is set here, so this also shows that the variable is parsed whatever the handle
  // says.
  EXPECT_EXIT(NewSink()->StartUp(), ::testing::ExitedWithCode(2),
              "trace: error parsing VELMOR_DISKLESS_MODE=\"yes\": ");
}

TEST_F(SinkTest, FilesHoldTheDescriptionThenRecordsAndRollOver) {
  ScopedFlag config("trace_log_config_file", WriteConfig(Config(LogDir(), 4, 1)));
  auto random = RandomOp().ScopedReplace([] { return uint64_t{0}; });
  std::unique_ptr<Sink> sink = NewSink();
  sink->StartUp();
  // The rollover is expected right after the eleventh record. The first file then holds the
  // description and 11 records, 12 entries, and the second the description and record 12, 2
  // entries.
  for (uint64_t id = 1; id <= 12; ++id) sink->WriteRecord(Record(id, 100 * 1024));
  sink->FlushHook();
  EXPECT_EQ(sink->stats().TracingdRecordCount.load(), 12);
  const std::vector<std::string> names = LogNames();
  ASSERT_EQ(names.size(), 2u);
  const std::vector<std::string> first = Records(names[0]), second = Records(names[1]);
  ASSERT_EQ(first.size(), 12u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(first[0], sink->processInfo());
  EXPECT_EQ(second[0], sink->processInfo());
  // Entry 0 is the description, so the record with id i sits at index i.
  for (size_t i = 1; i < first.size(); ++i) EXPECT_EQ(RpcIdOf(first[i]), i);
  EXPECT_EQ(RpcIdOf(second[1]), 12u);

  proto2::bridge::MessageSet description;
  ASSERT_TRUE(description.ParseFromString(first[0]));
  EXPECT_TRUE(description.HasExtension(perftools::tracing::ProcessInfo::message_set_extension));
}

TEST_F(SinkTest, AnotherProcessWritesToAnotherFile) {
  const std::string path = WriteConfig(Config(LogDir(), 4, 1));
  ScopedFlag config("trace_log_config_file", path);
  auto random = RandomOp().ScopedReplace([] { return uint64_t{0}; });
  std::unique_ptr<Sink> sink = NewSink();
  sink->StartUp();
  // Makes sure that this process has opened its file before the fork, so the child finds it
  // already in use.
  sink->FlushHook();
  ASSERT_EQ(sink->tracingdOn(), 1);
  const std::vector<std::string> ours = LogNames();
  ASSERT_EQ(ours.size(), 1u);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only the forking thread exists in the child, so there is no writer there; the child opens a
    // log directly and sends back its name.
    core::Result<openedLog> opened = openLog(path);
    const std::string name = opened.ok() ? opened->name : "error";
    static_cast<void>(::write(fds[1], name.data(), name.size()));
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[4096];
  std::string theirs;
  // The read ends with 0 only when no write end is open any more, which is why the parent closes
  // its own copy first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) theirs.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // With the random source fixed at 0, the parent gets the first name and the child has to move on
  // to the next.
  EXPECT_EQ(theirs, LogDir() + "/traces.1");
  EXPECT_EQ(ours[0], LogDir() + "/traces.0");
}

TEST_F(SinkTest, FullQueueAndMissingFileShareTheDropReport) {
  ScopedFlag config("trace_log_config_file", dir_.path() + "/missing");
  // The closed gate holds the writer before its first take, so nothing leaves the queue while it
  // fills.
  testing::Gate gate(false);
  std::unique_ptr<Sink> sink = NewSink(&gate);
  sink->StartUp();
  Log().Take();
  // Records 1 to 100 fill the queue; record 101 is dropped and reported at once.
  for (uint64_t id = 1; id <= 101; ++id) sink->WriteRecord(Record(id));
  EXPECT_THAT(Log().Take(), ElementsAre("W:Traces queue is full; dropped 1 trace records"));
  // Two more drops inside the same second are counted but not reported.
  sink->WriteRecord(Record(102));
  sink->WriteRecord(Record(103));
  EXPECT_THAT(Log().Take(), IsEmpty());
  EXPECT_EQ(flushHooks_, 1);

  gate.Open();
  sink->FlushHook();  // the writer has now taken the 100 queued records
  // The first no-file drop came within the second of the last report: the
  // count grows to 2 + 100.
  EXPECT_THAT(Log().Take(), IsEmpty());
  clock_.Advance(std::chrono::seconds(1));
  sink->WriteRecord(Record(104));
  sink->FlushHook();
  // The 2 silent drops, the 100 queued records that found no file and record 104 make 103. The
  // text names the missing file because that was the latest cause.
  EXPECT_THAT(Log().Take(), ElementsAre("W:No trace log file; dropped 103 trace records"));
  EXPECT_EQ(sink->stats().TracingdRecordCount.load(), 0);
}

TEST_F(SinkTest, FlushRequests) {
  ScopedFlag verbosity("v", "1");
  ScopedFlag config("trace_log_config_file", WriteConfig(Config(LogDir(), 4, 1)));
  std::unique_ptr<Sink> sink = NewSink();
  sink->StartUp();
  // StartUp alone registers nothing; the first record does, and later ones do not repeat it.
  EXPECT_EQ(flushHooks_, 0);
  // Waits for the file to be opened, so that the message about it is gone before the exact log
  // check further down.
  sink->FlushHook();
  Log().Take();

  sink->WriteRecord(Record(1));
  sink->WriteRecord(Record(2));
  EXPECT_EQ(flushHooks_, 1);
  sink->FlushHook();
  EXPECT_THAT(Log().Take(), ElementsAre("I:Flushing traces on demand", "I:Successfully flushed."));
  ASSERT_EQ(LogNames().size(), 1u);
  // The description and two records.
  EXPECT_EQ(Records(LogNames()[0]).size(), 3u);

  // A raw element equal to the sentinel is a flush request, not a record.
  sink->WriteRecord(Record(3));
  recordQueue* traces = sink->traces();
  traces->awaitFlush(traces->put(std::string(kRequestFlush)));
  // Record 3 makes it four entries; the sentinel queued after it left none of its own.
  EXPECT_EQ(Records(LogNames()[0]).size(), 4u);
  EXPECT_EQ(sink->stats().TracingdRecordCount.load(), 3);
  EXPECT_EQ(flushHooks_, 1);
}

TEST_F(SinkTest, FlushWithoutAFileIsAcknowledgedAtOnce) {
  ScopedFlag config("trace_log_config_file", dir_.path() + "/missing");
  std::unique_ptr<Sink> sink = NewSink();
  sink->StartUp();
  sink->FlushHook();
  // The clock never advances here, so no timer can help: the call returns only because the writer
  // acknowledges requests without a file.
  sink->FlushHook();
  EXPECT_EQ(sink->tracingdOn(), 0);
}

// Records a replacement destination receives.
struct Received : TraceRecordSink {
  // Runs on the thread that called WriteRecord, so the list needs no lock in a test with one
  // producer.
  void Write(const TraceRecord& record) override { ids.push_back(record.rpc_id()); }
  std::vector<uint64_t> ids;
};

TEST_F(SinkTest, ReplacementDestinationAndItsFilter) {
  std::unique_ptr<Sink> sink = NewSink();
  auto received = std::make_shared<Received>();
  // StartUp is never called: a replacement destination works without a queue or a writer.
  sink->SetRecordSink(received);
  std::function<void()> restore = sink->InstallRecordSinkFilter(
      [](const TraceRecord& record) { return record.name() == "skip"; }, RecordFilterAccess{});

  TraceRecord skipped = Record(7);
  // Without this field the record cannot be encoded, yet no error is expected below, because the
  // replacement path returns before encoding.
  skipped.clear_rpc_id();
  skipped.set_name("skip");
  sink->WriteRecord(skipped);
  sink->WriteRecord(Record(8));
  EXPECT_THAT(received->ids, ElementsAre(8u));
  EXPECT_THAT(Log().Take(), IsEmpty());

  restore();
  sink->WriteRecord(skipped);
  // No filter was installed before, so restoring lets the record through; its cleared id reads as
  // 0.
  EXPECT_THAT(received->ids, ElementsAre(8u, 0u));
}

TEST_F(SinkTest, EncodingFailsBeforeTheQueueIsTested) {
  std::unique_ptr<Sink> sink = NewSink();
  TraceRecord record = Record(1);
  record.clear_rpc_id();
  sink->WriteRecord(record);
  EXPECT_THAT(Log().Take(), ElementsAre(StartsWith("E:writeRecord: ")));
  // There is no queue in this test, so the error above can only have come from the encoding step.
  EXPECT_FALSE(sink->TracingIsOn());
}

// The complete frames at the head of a file that may be growing.
std::vector<std::string> CompleteRecords(const std::string& path) {
  core::Result<std::string> bytes = core::ReadFile(path);
  if (!bytes.ok()) return {};
  size_t end = 0;
  // Twelve bytes is the least a frame takes; a shorter tail is a frame still being written.
  while (bytes->size() - end >= 12) {
    uint32_t word;
    std::memcpy(&word, bytes->data() + end, 4);
    // The length sits above the two lowest bits of the first word. A word of 20 gives 20 >> 2 = 5,
    // so the frame takes 12 + 5 = 17 bytes; if fewer are left, it is incomplete and the loop
    // stops.
    const size_t next = end + 12 + (word >> 2);
    if (next > bytes->size()) break;
    end = next;
  }
  core::Result<std::vector<std::string>> records = recordio::testing::ReadRecords(bytes->substr(0, end));
  EXPECT_TRUE(records.ok());
  return records.ok() ? *records : std::vector<std::string>();
}

TEST_F(SinkTest, ProducersAndFlushersAtOnce) {
  ScopedFlag config("trace_log_config_file", WriteConfig(Config(LogDir(), 4, 64)));
  std::unique_ptr<Sink> sink = NewSink();
  sink->StartUp();
  // The file must exist before its name is read below.
  sink->FlushHook();
  // At most 4 * 20 = 80 records and one pending request from each of 2 flushers are queued at
  // once. These 82 elements fit in the 100 places, so no record is dropped however slow the writer
  // is.
  constexpr int kProducers = 4, kPerProducer = 20, kFlushers = 2, kFlushes = 5;
  std::mutex mu;
  std::vector<uint64_t> written;  // ids whose WriteRecord returned
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Ids are unique and run from 1 to 80: the last is 3 * 20 + 19 + 1.
        const uint64_t id = static_cast<uint64_t>(p * kPerProducer + i + 1);
        sink->WriteRecord(Record(id));
        std::lock_guard lock(mu);
        // Noted only after WriteRecord has returned, so an id in this list is already in the
        // queue.
        written.push_back(id);
      }
    });
  }
  const std::string file = LogNames()[0];
  for (int f = 0; f < kFlushers; ++f) {
    threads.emplace_back([&] {
      for (int i = 0; i < kFlushes; ++i) {
        std::vector<uint64_t> before;
        {
          std::lock_guard lock(mu);
          // The copy is taken before the flush is requested; ids added later are not covered by
          // its promise and must not be checked.
          before = written;
        }
        sink->FlushHook();
        std::set<uint64_t> present;
        // Producers may still be adding records, so only complete frames are read. Extra ids are
        // harmless, since only missing ones count as failures.
        for (const std::string& r : CompleteRecords(file)) {
          if (r != sink->processInfo()) present.insert(RpcIdOf(r));
        }
        for (uint64_t id : before) {
          if (present.count(id) == 0) ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  sink->FlushHook();
  // All 80 records and the description, 81 entries in one file.
  EXPECT_EQ(CompleteRecords(file).size(), static_cast<size_t>(kProducers * kPerProducer + 1));
}

}  // namespace
}  // namespace tracesink
