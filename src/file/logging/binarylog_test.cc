// The binary log's routes, its files and rotation, its sidecar batches, its
// flags and its registered schemas.
#include "file/logging/binarylog.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/build/build_info.h"
#include "base/flag/flag.h"
#include "base/flag/number_parse.h"
#include "base/log/log_file.h"
#include "base/log/settings.h"
#include "base/velmor/init.h"
#include "core/scoped_env.h"
#include "core/temp_dir.h"
#include "file/logging/blog.pb.h"
#include "file/logging/blog_records.pb.h"
#include "net/util/localip/localip.h"
#include "perftools/tracing/processinfo/processinfo.h"
#include "perftools/tracing/proto/process_info.pb.h"
#include "privacy/ptoken/public/core/ptoken.pb.h"
#include "storage/datapol/annotations/proto/semantic_annotations.pb.h"
#include "util/recordio/test_frame_reader.h"

namespace binarylog {
namespace {

namespace fs = std::filesystem;
using file::logging::BinaryLogEntry;
using file::logging::BinaryLogRecords;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives the binary log through New, Write, Flush and route, then reads back what came out: files
// in a temporary blog_dir, lines on standard error, or batches caught by a Recorder standing in
// for the sidecar. Flags, environment variables and replaceable hooks belong to the whole process,
// so tests change them through scoped objects that put them back. StartProcess comes before flags
// are touched, since it registers them. Tests that end the process, or need settings in place
// before start-up, run in a death test's child and report through its exit code.
constexpr int64_t kT0 = 1'700'000'000;  // a whole second

// The parts are added, so At(kT0, 250'000'000) is a quarter of a second past kT0.
core::Time At(int64_t seconds, int64_t nanos = 0) {
  return core::Time(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

// The binary log's own records among what `fn` writes to standard error (the
// process log's only sink under --logtostderr), as "I:text" or "W:text".
std::vector<std::string> LoggedBy(const std::function<void()>& fn) {
  // GoogleTest allows one capture of standard error at a time, so `fn` must not start another.
  testing::internal::CaptureStderr();
  fn();
  std::istringstream in(testing::internal::GetCapturedStderr());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("] ");
    // Lines from other sources are dropped. The first letter is the severity and the text starts
    // two characters past "] ", so "I... binarylog.cc:40] Disabled binary logging." becomes
    // "I:Disabled binary logging.".
    if (line.find(" binarylog.cc:") != std::string::npos && at != std::string::npos) {
      out.push_back(line.substr(0, 1) + ":" + line.substr(at + 2));
    }
  }
  return out;
}

void StartProcess() {
  static std::once_flag once;
  // InitBinarylog registers the flags, so it runs before Init gets the command line. The count
  // passed is 2 because the closing null is not an argument.
  std::call_once(once, [] {
    InitBinarylog();
    const char* argv[] = {"binarylog_test", "--logtostderr", nullptr};
    velmor::Init(2, const_cast<char**>(argv));
  });
}

// A path that can't be opened gives an empty string, not a failure.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A framing error is recorded as a test failure and yields an empty vector, so callers check the
// size before they index.
std::vector<BinaryLogEntry> Entries(std::string_view stream) {
  core::Result<std::vector<std::string>> records = recordio::testing::ReadRecords(stream);
  EXPECT_TRUE(records.ok()) << records.error().Message();
  std::vector<BinaryLogEntry> out;
  if (!records.ok()) return out;
  for (const std::string& r : *records) {
    out.emplace_back();
    // An entry that fails to parse keeps its place in `out`, so counts and positions still match
    // the stream.
    EXPECT_TRUE(out.back().ParseFromString(r));
  }
  return out;
}

// The regular files of `dir`, sorted.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // is_regular_file follows links, so without the second test the log's symlink would be counted
    // as another file.
    if (e.is_regular_file() && !e.is_symlink()) out.push_back(e.path().string());
  }
  // Directory iteration has no defined order; sorting lets callers compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// A fresh blog_dir for one test.
class BlogDir {
 public:
  BlogDir() { EXPECT_FALSE(flag::Set("blog_dir", dir_.path())); }
  // The destructor body runs before dir_ is destroyed, so the flag stops naming the directory
  // before it goes away.
  ~BlogDir() { EXPECT_FALSE(flag::Set("blog_dir", "")); }
  const std::string& path() const { return dir_.path(); }

 private:
  core::TempDir dir_{"binarylog_test"};
};

// Sets a flag for one scope.
class ScopedFlag {
 public:
  // The old text is read before the new value is set. The flag must already be registered, because
  // the result of Lookup is used directly.
  ScopedFlag(const char* name, const char* value) : name_(name), old_(flag::Lookup(name)->value->String()) {
    EXPECT_FALSE(flag::Set(name, value));
  }
  // Nested scopes unwind in reverse: a blog_dir override inside a BlogDir first restores that
  // directory, then BlogDir restores "".
  ~ScopedFlag() { EXPECT_FALSE(flag::Set(name_, old_)); }

 private:
  std::string name_, old_;
};

// A factory of sidecar sinks that records its calls and every batch.
struct Recorder {
  struct Sink : EnvSink {
    explicit Sink(Recorder& r) : r(r) {}
    core::Error Put(const google::protobuf::Any& batch, core::Time) override {
      // The batch is stored before put_error is returned, so a failed Put still shows up in
      // `puts`.
      r.puts.push_back(batch);
      return r.put_error;
    }
    // The sink refers back to its Recorder, so the Recorder has to outlive the logs made from it.
    Recorder& r;
  };
  core::Replaceable<EnvSinkFactory>::Scoped Install() {
    // The factory captures `this`: the Recorder must stay where it is while the replacement is
    // installed, and callers hold the returned Scoped for that long.
    return NewEnvSink().ScopedReplace(
        [this](std::string_view name, const perftools::tracing::ProcessInfo& info) -> core::Result<std::shared_ptr<EnvSink>> {
          calls.emplace_back(std::string(name), info);
          return std::shared_ptr<EnvSink>(std::make_shared<Sink>(*this));
        });
  }
  std::vector<std::pair<std::string, perftools::tracing::ProcessInfo>> calls;
  std::vector<google::protobuf::Any> puts;
  core::Error put_error;
};

TEST(BinaryLogTest, RouteChoice) {
  StartProcess();
  BlogDir dir;
  // Clears whatever the surrounding environment holds; each case then sets its own values on top.
  core::ScopedEnv diskless("VELMOR_DISKLESS_MODE", nullptr), handle("PELLAR_TASK_HANDLE", nullptr);
  struct Case {
    std::string name;
    const char* diskless;
    const char* handle;
    const char* verbosity;
    bool disk;
    std::vector<std::string> logged;
  };
  // Logging is disabled only when diskless mode and a task handle are both present; diskless mode
  // alone still goes to disk. At verbosity 0 the file is made just the same, only the start
  // message is absent.
  const Case cases[] = {
      {"nothing set", nullptr, nullptr, "2", true, {"I:Starting disk-based binary logging"}},
      {"nothing set, quiet", nullptr, nullptr, "0", true, {}},
      {"diskless task", "true", "logs.3.myjob.alice.12345", "2", false, {"I:Disabled binary logging."}},
      {"diskless outside a task", "true", nullptr, "2", true, {"I:Starting disk-based binary logging"}},
  };
  for (const Case& c : cases) {
    ScopedFlag v("v", c.verbosity);
    core::ScopedEnv d("VELMOR_DISKLESS_MODE", c.diskless), h("PELLAR_TASK_HANDLE", c.handle);
    std::unique_ptr<Log> log;
    EXPECT_EQ(LoggedBy([&] { log = New(0); }), c.logged) << c.name;
    // A disabled log accepts writes and flushes without an error; the empty file name and the
    // empty directory are what tell it apart.
    EXPECT_FALSE(log->Write(1, 2, 3, "m", "t", At(kT0)) ) << c.name;
    EXPECT_FALSE(log->Flush()) << c.name;
    EXPECT_EQ(!log->route().filename().empty(), c.disk) << c.name;
    EXPECT_EQ(Files(dir.path()).size(), c.disk ? 1u : 0u) << c.name;
    // All cases write at kT0 into one directory, so each must leave it empty for the next count.
    for (const std::string& f : Files(dir.path())) fs::remove(f);
  }
}

TEST(BinaryLogDeathTest, MalformedDisklessModeEndsTheProcess) {
  // The threadsafe style runs the test binary anew for the child, so its once-only start-up has
  // not happened yet there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected reason comes from the parser itself, so the test does not repeat its wording.
  const std::string why = flag::ParseBool("bogus").error.Message();
  // StartProcess comes first and the variable is set afterwards, which shows that New reads it and
  // ends the process with code 2.
  EXPECT_EXIT(
      {
        StartProcess();
        setenv("VELMOR_DISKLESS_MODE", "bogus", 1);
        New(0);
      },
      testing::ExitedWithCode(2), "trace: error parsing VELMOR_DISKLESS_MODE=\"bogus\": " + why);
}

TEST(BinaryLogDeathTest, MalformedEnvelopeDefaultEndsStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string why = flag::ParseBool("yes").error.Message();
  // Here the variable is set before InitBinarylog, which parses it while registering the flag; no
  // log is ever made.
  EXPECT_EXIT(
      {
        setenv("DEFAULT_BINARYINFO_TO_ENVELOPE", "yes", 1);
        InitBinarylog();
      },
      testing::ExitedWithCode(2), "trace: error parsing DEFAULT_BINARYINFO_TO_ENVELOPE=\"yes\": " + why);
}

TEST(BinaryLogTest, EnvelopeDefaultFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An empty value counts as false, unlike "yes" in the test above, which is an error.
  for (const char* value : {"1", "", "false"}) {
    // The default is fixed when the flag is registered, so every value needs a fresh process. The
    // comparison runs in the child and comes back as exit code 0 or 1.
    EXPECT_EXIT(
        {
          setenv("DEFAULT_BINARYINFO_TO_ENVELOPE", value, 1);
          InitBinarylog();
          const flag::Flag* f = flag::Lookup("binarylog_to_envelope");
          std::exit(f->def_value == (std::string(value) == "1" ? "true" : "false") ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << value;
  }
}

TEST(BinaryLogTest, FlagsAndTheirTexts) {
  StartProcess();
  const flag::Flag* envelope = flag::Lookup("binarylog_to_envelope");
  const flag::Flag* dir = flag::Lookup("blog_dir");
  ASSERT_NE(envelope, nullptr);
  ASSERT_NE(dir, nullptr);
  // Holds only if DEFAULT_BINARYINFO_TO_ENVELOPE did not turn the default on for this test
  // process.
  EXPECT_EQ(envelope->def_value, "false");
  EXPECT_EQ(envelope->usage,
            "Should we create a logger to send binary logs to remote logging service in envelope.  The default is "
            "false unless the environment variable DEFAULT_BINARYINFO_TO_ENVELOPE is set to true. (Tests that opt in "
            "to envelope logging set this variable to true.)");
  EXPECT_EQ(dir->def_value, "");
  EXPECT_EQ(dir->usage,
            "If specified, binary log files are written into this directory instead of the default logging "
            "directory.  BINARY_TRACE files are not affected by this flag.");
}

TEST(BinaryLogTest, EnvelopeRoutes) {
  StartProcess();
  BlogDir dir;
  ScopedFlag envelope("binarylog_to_envelope", "true");
  ScopedFlag v("v", "2");

  std::unique_ptr<Log> log;
  // With no sink factory installed New warns and then disables the log. It does not fall back to
  // disk, as the empty directory below confirms.
  EXPECT_THAT(LoggedBy([&] { log = New(0); }), ElementsAre("W:Can't create envelope-backed binary log writer: envelope binary logs "
                                           "hooks are not installed",
                                           "I:Disabled binary logging."));
  EXPECT_FALSE(log->Write(1, 2, 3, "m", "t", At(kT0)));
  EXPECT_THAT(Files(dir.path()), IsEmpty());

  {
    // Still no factory here, yet the reason given is diskless mode, so that step is tried before
    // the hooks are looked for.
    auto no_diskless = disklessMode().ScopedReplace([] { return false; });
    EXPECT_THAT(LoggedBy([] { New(0); }), ElementsAre("W:Can't create envelope-backed binary log writer: binarylog: can't "
                                             "enable diskless mode",
                                             "I:Disabled binary logging."));
  }

  Recorder recorder;
  auto installed = recorder.Install();
  EXPECT_THAT(LoggedBy([] { New(0); }), ElementsAre("I:Starting envelope-based binary logging"));
  // One call, from the last New alone; the factory was installed after the earlier attempts.
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0].first, "/binary_info");
  EXPECT_TRUE(recorder.calls[0].second.has_process_id());
}

TEST(BinaryLogTest, FirstWriteMakesAFileWithHeaderEntry) {
  StartProcess();
  BlogDir dir;
  // New opens no file. The first Write does, and its time, not the time of New, goes into the file
  // name.
  std::unique_ptr<Log> log = New(0);
  const core::Time t = At(kT0, 250'000'000);
  ASSERT_FALSE(log->Write(7, 8, 9, "payload", "my.Type", t));
  ASSERT_FALSE(log->Write(10, 11, 12, "second", "my.Type", At(kT0 + 5)));
  ASSERT_FALSE(log->Flush());

  const std::string want = dir.path() + "/" + logging::LogFileName("BINARY_INFO", t);
  EXPECT_THAT(Files(dir.path()), ElementsAre(want));
  EXPECT_EQ(log->route().filename(), want);
  // The link's name carries no time, so it can stay the same from one log file to the next.
  const std::string link = dir.path() + "/" + logging::Facts().program + ".BINARY_INFO";
  ASSERT_TRUE(fs::is_symlink(link));
  // Both sides are resolved, so it does not matter whether the link is relative or the temporary
  // directory itself lies behind a link.
  EXPECT_EQ(fs::canonical(link), fs::canonical(want));

  const std::vector<BinaryLogEntry> entries = Entries(ReadFile(want));
  // Two writes make three entries, because the header entry comes first.
  ASSERT_EQ(entries.size(), 3u);
  const BinaryLogEntry& header = entries[0];
  // A quarter is exact in binary, so the doubles can be compared for equality.
  EXPECT_EQ(header.timestamp(), static_cast<double>(kT0) + 0.25);
  ASSERT_TRUE(header.has_header());
  // The per-write fields stay unset in the header entry, which takes only its timestamp from the
  // first write.
  EXPECT_FALSE(header.has_threadid());
  EXPECT_FALSE(header.has_embeddedtype());
  EXPECT_EQ(header.header().commandline(), processinfo::commandLine());
  EXPECT_EQ(header.header().buildtimestamp(), build::TimePST());
  EXPECT_EQ(header.header().buildinfo(), "redacted@redacted:.");
  EXPECT_TRUE(header.header().has_hostname());
  char host[256] = {};
  // Leaving the last of the zeroed bytes alone keeps the name terminated even if it is cut short.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(header.header().hostname(), host);

  EXPECT_FALSE(entries[1].has_header());
  EXPECT_EQ(entries[1].threadid(), 7u);
  EXPECT_EQ(entries[1].transactionid(), 8u);
  EXPECT_EQ(entries[1].parentrpcid(), 9u);
  EXPECT_EQ(entries[1].embeddedtype(), "my.Type");
  EXPECT_EQ(entries[1].embeddedmessage(), "payload");
  EXPECT_FALSE(entries[2].has_header());
  EXPECT_EQ(entries[2].threadid(), 10u);

  // The header group lies between its start and end tags (field 5).
  const std::string raw = header.SerializeAsString();
  ASSERT_GE(raw.size(), 10u);
  // The timestamp takes a tag byte and eight bytes of double, indexes 0 to 8, so the group's tag
  // is at 9. Field 5 as a group start is 5 * 8 + 3 = 0x2B, and as a group end 5 * 8 + 4 = 0x2C.
  EXPECT_EQ(raw[9], '\x2B');
  EXPECT_EQ(raw.back(), '\x2C');
}

TEST(BinaryLogTest, SeverityTags) {
  StartProcess();
  // Severity 7 has no tag of its own; its file is still made, with an empty tag in the name.
  const std::pair<int, std::string> cases[] = {
      {1, "BINARY_WARNING"}, {2, "BINARY_ERROR"}, {3, "BINARY_FATAL"}, {7, ""}};
  for (const auto& [severity, tag] : cases) {
    // A new directory for every severity keeps the files and links of one case away from the next.
    BlogDir dir;
    std::unique_ptr<Log> log = New(severity);
    ASSERT_FALSE(log->Write(1, 2, 3, "m", "t", At(kT0)));
    EXPECT_EQ(log->route().filename(), dir.path() + "/" + logging::LogFileName(tag, At(kT0))) << severity;
  }
}

TEST(BinaryLogTest, RecordEntryFields) {
  StartProcess();
  BlogDir dir;
  std::unique_ptr<Log> log = New(0);
  // nullopt and "" are different messages: the first leaves the field out, the second writes it
  // with length zero. An empty type is written either way.
  ASSERT_FALSE(log->Write(1, 2, 3, std::nullopt, "", At(1'234'567'890, 987'654'321)));
  ASSERT_FALSE(log->Write(1, 2, 3, "", "", At(1'234'567'891)));
  ASSERT_FALSE(log->Flush());
  const std::vector<BinaryLogEntry> entries = Entries(ReadFile(log->route().filename()));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_FALSE(entries[1].has_embeddedmessage());
  EXPECT_TRUE(entries[1].has_embeddedtype());
  EXPECT_TRUE(entries[2].has_embeddedmessage());
  // 0x22 is field 4, length-delimited (4 * 8 + 2), followed by length 0. The explicit size 2 is
  // needed because the literal contains a zero byte.
  EXPECT_THAT(entries[2].SerializeAsString(), HasSubstr(std::string("\x22\x00", 2)));
  // Whole seconds plus the fraction, not the nanosecond count divided by 1e9.
  EXPECT_EQ(entries[1].timestamp(), 1234567890.0 + 0.987654321);
  // Doubles near 1.2e9 lie about 2.4e-7 apart, so the two ways of computing the time can land on
  // neighbouring values, as they do here.
  EXPECT_EQ(entries[1].timestamp(), 1234567890.9876542);
  EXPECT_NE(entries[1].timestamp(), 1234567890987654321.0 / 1e9);
}

TEST(BinaryLogTest, HostIPFromTheFirstLocalAddress) {
  StartProcess();
  BlogDir dir;
  const std::string hosts = dir.path() + "/hosts";
  auto path = localip::HostsPathOp().ScopedReplace([&] { return hosts; });
  auto host = localip::HostnameOp().ScopedReplace([]() -> core::Result<std::string> { return std::string("myhost"); });
  // With no interface addresses on offer, the hosts file alone decides the result.
  auto none = localip::InterfaceAddrsOp().ScopedReplace(
      []() -> core::Result<std::vector<localip::IP>> { return std::vector<localip::IP>{}; });
  struct Case {
    std::string hosts;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"10.0.0.1 myhost\n2001:db8::1 myhost\n", 0x0A000001},
      {"2001:db8::1 myhost\n10.0.0.1 myhost\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // lookup reads the finished contents.
    std::ofstream(hosts) << c.hosts;
    // Without this the address cached in the previous case would be used again.
    localip::ResetCacheForTest();
    std::unique_ptr<Log> log = New(0);
    // The case's index is added to the seconds, giving each log its own file name in the shared
    // directory.
    ASSERT_FALSE(log->Write(1, 2, 3, "m", "t", At(kT0 + static_cast<int64_t>(&c - cases))));
    ASSERT_FALSE(log->Flush());
    const std::vector<BinaryLogEntry> entries = Entries(ReadFile(log->route().filename()));
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].header().has_hostip(), c.want.has_value()) << c.hosts;
    if (c.want) {
      EXPECT_EQ(entries[0].header().hostip(), *c.want);
    }
  }
  // Drops the address made up for this test, so that later tests look up their own.
  localip::ResetCacheForTest();
}

// Making and flushing a log looks up no address: its header goes out with the
// first entry, which looks it up once.
TEST(BinaryLogTest, AddressLookedUpWithTheFirstEntry) {
  StartProcess();
  BlogDir dir;
  const std::string hosts = dir.path() + "/hosts";
  std::ofstream(hosts) << "10.0.0.1 myhost\n";
  int lookups = 0;
  auto path = localip::HostsPathOp().ScopedReplace([&] { return hosts; });
  auto host = localip::HostnameOp().ScopedReplace([&]() -> core::Result<std::string> {
    // The hostname hook stands for the whole lookup: one call, one lookup.
    ++lookups;
    return std::string("myhost");
  });
  // An address cached by an earlier test would keep the count at zero.
  localip::ResetCacheForTest();
  std::unique_ptr<Log> log = New(0);
  // Flushing before the first entry succeeds and opens nothing, hence the empty file name below.
  ASSERT_FALSE(log->Flush());
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(log->route().filename(), "");
  ASSERT_FALSE(log->Write(1, 2, 3, "m", "t", At(kT0)));
  ASSERT_FALSE(log->Write(1, 2, 4, "m", "t", At(kT0)));
  ASSERT_FALSE(log->Flush());
  EXPECT_EQ(lookups, 1);
  const std::vector<BinaryLogEntry> entries = Entries(ReadFile(log->route().filename()));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].header().hostip(), 0x0A000001u);
  localip::ResetCacheForTest();
}

TEST(BinaryLogTest, MissingDirectoryThenCreated) {
  StartProcess();
  BlogDir dir;
  const std::string sub = dir.path() + "/later";
  ScopedFlag blog_dir("blog_dir", sub.c_str());
  std::unique_ptr<Log> log = New(0);
  // New does not notice the absent directory; the error surfaces in the Write that tries to create
  // the file.
  const core::Error err = log->Write(1, 2, 3, "m", "t", At(kT0));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("log: cannot create log: "));
  fs::create_directory(sub);
  // The log tries again on the next entry, so one failure does not disable it.
  ASSERT_FALSE(log->Write(4, 5, 6, "m", "t", At(kT0 + 1)));
  ASSERT_FALSE(log->Flush());
  const std::vector<BinaryLogEntry> entries = Entries(ReadFile(log->route().filename()));
  // Header and second entry only: the entry whose Write failed is not kept for later.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].has_header());
  EXPECT_EQ(entries[1].threadid(), 4u);
}

// Entries of 64 KiB with a 1 MiB limit: twenty within one clock second all go
// into the first file; the one a second later closes it, and the next opens a
// second file. Runs in a death test's child, which exits with the result once
// this has returned and removed its directory.
bool RotateWithinAndAfterOneSecond() {
  setenv("VELMOR_MAX_LOG_MB", "1", 1);
  StartProcess();
  BlogDir dir;
  std::unique_ptr<Log> log = New(0);
  // Twenty payloads of 65,536 bytes make 1,310,720, past the 1,048,576 limit, so size alone would
  // have rotated the file during the loop.
  const std::string payload(64 * 1024, 'x');
  bool ok = true;
  // Prints and remembers a failure but carries on, because the child's verdict is its exit code.
  auto check = [&](bool cond, const char* what) {
    if (!cond) fprintf(stderr, "failed: %s\n", what);
    ok &= cond;
  };
  for (int i = 0; i < 20; ++i) {
    // Steps of 40 ms put the last of the twenty at 760 ms, still inside second kT0.
    check(!log->Write(i, 0, 0, payload, "t", At(kT0, i * 40'000'000)), "write within the second");
  }
  check(Files(dir.path()).size() == 1, "one file within the second");
  const std::string first = log->route().filename();
  check(!log->Write(20, 0, 0, payload, "t", At(kT0 + 1)), "write a second later");
  // Entry 20 goes into the old file and then closes it; until the next write there is no current
  // file, so the route has no name.
  check(log->route().filename().empty(), "first file closed");
  check(!log->Write(21, 0, 0, payload, "t", At(kT0 + 1, 500'000'000)), "write opening the second file");
  check(!log->Flush(), "flush");
  const std::string second = dir.path() + "/" + logging::LogFileName("BINARY_INFO", At(kT0 + 1, 500'000'000));
  check(log->route().filename() == second, "second file named with its own time");
  check(Files(dir.path()) == std::vector<std::string>({first, second}), "two files");
  const std::vector<BinaryLogEntry> a = Entries(ReadFile(first));
  const std::vector<BinaryLogEntry> b = Entries(ReadFile(second));
  // The first file holds a header and entries 0 to 20, 22 in all; the second a header and entry
  // 21.
  check(a.size() == 22 && b.size() == 2, "entry counts");
  // The header sits at index 0, so the entry at index i carries thread id i - 1.
  for (size_t i = 1; i < a.size(); ++i) check(a[i].threadid() == i - 1 && !a[i].has_header(), "first file order");
  check(!a.empty() && a[0].has_header() && !b.empty() && b[0].has_header(), "each file starts with a header");
  check(b.size() == 2 && b[1].threadid() == 21 && b[0].timestamp() == kT0 + 1.5, "second file content");
  return ok;
}

TEST(BinaryLogDeathTest, RotationWaitsForALaterSecond) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(RotateWithinAndAfterOneSecond() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// With a file-size limit of a few bytes the rotation's flush fails: that Write
// reports it, and the next entry opens a new file. The death test's own
// capture of standard error is a file too, so nothing is written to it until
// the limit is raised again. Runs in a death test's child, as above.
bool RotationFlushFailureIsReported() {
  // By default SIGXFSZ kills a process that writes past the limit; ignored, the write fails with
  // an error instead.
  signal(SIGXFSZ, SIG_IGN);
  // At a limit of 0 any entry is already over size, so rotation waits only for a later second.
  setenv("VELMOR_MAX_LOG_MB", "0", 1);
  StartProcess();
  BlogDir dir;
  std::unique_ptr<Log> log = New(0);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit tiny = old;
  // Only the soft limit is lowered. The hard limit stays, which is what allows raising it again
  // below.
  tiny.rlim_cur = 4;
  setrlimit(RLIMIT_FSIZE, &tiny);
  // Succeeds because the bytes are still buffered; the limit bites only when the second write's
  // rotation flushes them.
  const core::Error first = log->Write(1, 0, 0, "a", "t", At(kT0));
  const core::Error rotated = log->Write(2, 0, 0, "b", "t", At(kT0 + 1));
  const core::Error opened = log->Write(3, 0, 0, "c", "t", At(kT0 + 2));
  // The third entry opened this file, but its bytes are still in the buffer and reach disk with
  // the Flush below.
  const std::string second = log->route().filename();
  setrlimit(RLIMIT_FSIZE, &old);

  bool ok = true;
  auto check = [&](bool cond, const char* what) {
    if (!cond) fprintf(stderr, "failed: %s\n", what);
    ok &= cond;
  };
  check(!first, "first write buffered");
  check(bool(rotated), "rotation flush error returned");
  // The parent matches this line on the child's standard error to see that the cause was the size
  // limit.
  fprintf(stderr, "rotation error: %s\n", rotated.Message().c_str());
  check(!opened, "next write opens a file");
  check(!log->Flush(), "flush after the limit is raised");
  const std::vector<BinaryLogEntry> entries = Entries(ReadFile(second));
  check(entries.size() == 2 && entries[0].has_header() && entries[1].threadid() == 3, "second file content");
  return ok;
}

TEST(BinaryLogDeathTest, RotationFlushFailureIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(RotationFlushFailureIsReported() ? 0 : 1), testing::ExitedWithCode(0),
              "rotation error: .*file too large");
}

TEST(BinaryLogTest, SidecarBatches) {
  StartProcess();
  ScopedFlag envelope("binarylog_to_envelope", "true");
  Recorder recorder;
  auto installed = recorder.Install();
  struct Case {
    int severity;
    std::string want_prefix;  // the encoded batch's first bytes
  };
  // Severity 0 is the proto3 default and is left out, so the batch starts at field 2, tag 2 * 8 +
  // 2 = 0x12. Severity 2 is written first, as tag 0x08 and value 2.
  for (const Case& c : {Case{0, "\x12"}, Case{2, "\x08\x02"}}) {
    // One Recorder serves both cases, so earlier batches must go before counting.
    recorder.puts.clear();
    std::unique_ptr<Log> log = New(c.severity);
    EXPECT_FALSE(log->Flush());  // no batch open: no Put
    EXPECT_THAT(recorder.puts, IsEmpty());
    ASSERT_FALSE(log->Write(1, 0, 0, "a", "t", At(kT0)));
    ASSERT_FALSE(log->Write(2, 0, 0, "b", "t", At(kT0 + 1)));
    ASSERT_FALSE(log->Flush());
    ASSERT_EQ(recorder.puts.size(), 1u);
    const google::protobuf::Any& any = recorder.puts[0];
    EXPECT_TRUE(any.Is<BinaryLogRecords>());
    EXPECT_EQ(any.value().substr(0, c.want_prefix.size()), c.want_prefix);
    BinaryLogRecords records;
    ASSERT_TRUE(any.UnpackTo(&records));
    EXPECT_EQ(records.log_severity(), c.severity);
    const std::vector<BinaryLogEntry> entries = Entries(records.records());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[0].has_header());
    EXPECT_EQ(entries[1].threadid(), 1u);
    EXPECT_EQ(entries[2].threadid(), 2u);
  }
}

TEST(BinaryLogTest, SidecarBatchHandedOnWhenFullOrFailed) {
  StartProcess();
  ScopedFlag envelope("binarylog_to_envelope", "true");
  Recorder recorder;
  auto installed = recorder.Install();
  std::unique_ptr<Log> log = New(0);
  // 204,800 bytes: two fit under 524,288 with 409,600, and the third brings the batch to 614,400.
  const std::string payload(200 * 1024, 'x');
  ASSERT_FALSE(log->Write(1, 0, 0, payload, "t", At(kT0)));
  ASSERT_FALSE(log->Write(2, 0, 0, payload, "t", At(kT0)));
  EXPECT_THAT(recorder.puts, IsEmpty());
  ASSERT_FALSE(log->Write(3, 0, 0, payload, "t", At(kT0)));  // past 524,288 bytes
  // The third Write hands the batch on itself, with its own entry included and no Flush.
  ASSERT_EQ(recorder.puts.size(), 1u);
  ASSERT_FALSE(log->Write(4, 0, 0, "small", "t", At(kT0)));
  // The sink's error comes back from Flush unchanged. The failed batch is dropped, not sent again:
  // the next one holds only a header and entry 5.
  recorder.put_error = core::New("sidecar gone");
  const core::Error err = log->Flush();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "sidecar gone");
  ASSERT_EQ(recorder.puts.size(), 2u);
  recorder.put_error = {};
  ASSERT_FALSE(log->Write(5, 0, 0, "small", "t", At(kT0)));
  ASSERT_FALSE(log->Flush());
  ASSERT_EQ(recorder.puts.size(), 3u);

  std::vector<std::vector<uint64_t>> batches;
  for (const google::protobuf::Any& any : recorder.puts) {
    BinaryLogRecords records;
    ASSERT_TRUE(any.UnpackTo(&records));
    std::vector<uint64_t> ids;
    // A header is shown as 0, which no entry here uses as a thread id, so every expected list
    // starts with 0.
    for (const BinaryLogEntry& e : Entries(records.records())) ids.push_back(e.has_header() ? 0 : e.threadid());
    batches.push_back(ids);
  }
  EXPECT_THAT(batches, ElementsAre(ElementsAre(0, 1, 2, 3), ElementsAre(0, 4), ElementsAre(0, 5)));
}

TEST(BinaryLogTest, SchemasRegisteredWithTheirOptions) {
  StartProcess();
  // The generated pool holds the schemas linked into the binary, so finding a message by name
  // shows that its file was registered.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* entry = pool->FindMessageTypeByName("file.logging.BinaryLogEntry");
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(pool->FindMessageTypeByName("file.logging.BinaryLogRecords"), nullptr);
  ASSERT_NE(pool->FindMessageTypeByName("ptoken.PToken"), nullptr);

  const auto* message = entry->FindFieldByName("EmbeddedMessage");
  EXPECT_EQ(message->options().GetExtension(datapol::semantic_type), datapol::ST_THIRD_PARTY_DATA);
  const auto* header = entry->FindFieldByName("header");
  EXPECT_EQ(header->type(), google::protobuf::FieldDescriptor::TYPE_GROUP);
  // HostIP belongs to the group's own message type, so it is reached through the header field and
  // not from the entry.
  const auto* host_ip = header->message_type()->FindFieldByName("HostIP");
  EXPECT_EQ(host_ip->options().GetExtension(datapol::semantic_type), datapol::ST_IP_ADDRESS);
  EXPECT_TRUE(host_ip->options().GetExtension(datapol::qualifier).is_velmor());
  EXPECT_EQ(header->message_type()->FindFieldByName("socketinfo")->type(), google::protobuf::FieldDescriptor::TYPE_GROUP);
  EXPECT_EQ(entry->FindFieldByName("ptoken")->number(), 9099);

  const auto* ptoken = pool->FindFileByName("privacy/ptoken/public/core/ptoken.proto");
  ASSERT_NE(ptoken, nullptr);
  EXPECT_EQ(ptoken->options().GetExtension(datapol::file_vetting_status), "latest");
  const auto* token = pool->FindMessageTypeByName("ptoken.PToken");
  EXPECT_EQ(token->extension_range_count(), 4);
  EXPECT_TRUE(token->IsReservedNumber(1));
  EXPECT_TRUE(token->IsReservedNumber(5));
  EXPECT_TRUE(token->IsExtensionNumber(50));
  EXPECT_FALSE(token->IsExtensionNumber(9));

  const auto* records = pool->FindFileByName("file/logging/blog_records.proto");
  // Proto3 is what makes a zero severity vanish from the encoded batch in SidecarBatches.
  EXPECT_EQ(records->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
}

}  // namespace
}  // namespace binarylog
