// The usage record reaches a system-log socket once a day per program and
// user, guarded by a private marker directory; corporate hosts report to the
// usage-log daemon instead.
#include "base/usagerecord/usage_record.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "base/build/build_info.h"
#include "base/flag/flag.h"
#include "base/velmor/init.h"
#include "core/fake_clock.h"
#include "core/format.h"
#include "core/temp_dir.h"

namespace usagerecord {
namespace {

namespace fs = std::filesystem;

// Drives the hook and the sender against temporary sockets, a temporary marker root and a fake
// clock, then reads back what arrived. The fixture supplies its own endpoints, fixes the build
// values and runs the sender task inline, so a start has finished its work when Init returns.
// Bound makes the receiving side, and Datagrams and StreamText drain it. A marker left by one send
// holds back the next, so tests remove it when they need another. The plain tests at the end use
// default endpoints, fixed records or a child process.
constexpr int64_t kBuildTime = 1'690'000'000;
constexpr std::string_view kCorpSuffix = ".corp.test";

// Returns a bound socket, listening unless it is a datagram one, or -1. The caller closes it.
int Bound(int kind, const std::string& name, bool abstract) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name starts with a null byte, so the text is placed one byte later; the zeroed
  // struct supplies that byte.
  std::memcpy(addr.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  // The extra 1 counts the closing null byte of a path or the leading one of an abstract name. For
  // abstract names the length is part of the name, so it must be exact.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  // Listening sockets never block the test: nobody connected means no text.
  const int fd = socket(AF_UNIX, kind | SOCK_CLOEXEC | (kind == SOCK_DGRAM ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) return -1;
  if (kind != SOCK_DGRAM && listen(fd, 1) != 0) return -1;
  return fd;
}

// Every message waiting on a datagram socket.
std::vector<std::string> Datagrams(int fd) {
  std::vector<std::string> out;
  char buf[4096];
  // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop. An empty datagram
  // has length 0 and would still be kept.
  for (ssize_t n; (n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) >= 0;) out.emplace_back(buf, n);
  return out;
}

// What the one waiting connection of a listening socket sent before closing,
// or nullopt when nobody connected.
std::optional<std::string> StreamText(int listener) {
  // The listener is non-blocking, so this fails at once when nobody connected. On Linux the
  // accepted socket does not inherit that, and the reads below wait for data or the end.
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  // A result of 0 means the peer has closed. The sender closes its socket before SyslogOnStart
  // returns, so the loop ends.
  for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) text.append(buf, n);
  close(fd);
  return text;
}

mode_t PermissionBits(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Uses the same call and limit as the record does, so the two names agree.
std::string LocalHostName() {
  char name[257] = {};
  gethostname(name, 256);
  return name;
}

// Holds one test's sockets, directories and replacements. Tests may change endpoints_ after SetUp,
// because the replaced function reads it anew on each call.
class UsageRecordTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitUsageRecord(); }

  void SetUp() override {
    // A value inherited from the terminal running the tests would add a term_program field to the
    // expected text.
    unsetenv("TERM_PROGRAM");
    syslog_ = Bound(SOCK_DGRAM, dir_ / "log", false);
    ASSERT_GE(syslog_, 0);
    fs::create_directory(dir_ / "root");
    // The path "other" is never bound, so the list also holds an entry that cannot connect.
    endpoints_ = {.syslog_paths = {dir_ / "log", dir_ / "other"},
                  .marker_root = dir_ / "root",
                  .corp_host_suffixes = {std::string(kCorpSuffix)},
                  .daemon_socket = core::Sprintf("usagerecord_test.%d", getpid())};
    endpoints_guard_.emplace(EndpointsOp(), [this] { return endpoints_; });
    // Runs the task on the calling thread, so sockets and markers can be checked right after Init
    // without waiting.
    sender_guard_.emplace(StartSender(), [](std::function<void()> task) { task(); });
    build::BuildValues values = build::Values();
    values.build_target = "//a/b:c";
    values.build_timestamp = std::to_string(kBuildTime);
    values.build_changelist = "4711";
    // The previous values are kept because the replacement is process-wide and TearDown has to
    // undo it.
    saved_build_ = build::ReplaceValuesForTest(values);
  }

  void TearDown() override {
    build::ReplaceValuesForTest(saved_build_);
    // Puts the flag back after the test that switches it off, or later tests would send nothing.
    ASSERT_FALSE(flag::Set("syslog_on_start", "true"));
    close(syslog_);
  }

  fs::path MarkerDir() const {
    return fs::path(endpoints_.marker_root) / core::Sprintf("initvelmor_syslog_dir.%d", getuid());
  }
  // The build target "//a/b:c" with its slashes turned into underscores.
  fs::path Marker() const { return MarkerDir() / "__a_b:c"; }

  int64_t NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Get().time_since_epoch()).count();
  }

  core::TempDir temp_{"usagerecord_test"};
  fs::path dir_ = temp_.path();
  int syslog_ = -1;
  Endpoints endpoints_;
  // Starts at the real time because marker times come from the file system. A made-up date would
  // make new markers look far too old or too young.
  core::FakeClock clock_{std::chrono::system_clock::now()};
  // Declared after endpoints_ and so destroyed before it; the replaced function reads that member
  // through the fixture.
  std::optional<core::Replaceable<Endpoints()>::Scoped> endpoints_guard_;
  std::optional<core::Replaceable<void(std::function<void()>)>::Scoped> sender_guard_;
  build::BuildValues saved_build_;
};

// Goes through the start-up library's slot and not Init directly, which also shows that
// InitUsageRecord filled it.
TEST_F(UsageRecordTest, FirstStartSendsOneRecordWithoutArgumentsAndMarksTheDay) {
  velmor::UsageRecordInit()();

  const std::string expected = core::Sprintf(
      "<38>ToolLogProto log_type=tool_usage host_name: %q language: \"c++\" log_timestamp: %d uid: %d "
      "log_path: \"//a/b:c\" build_timestamp: %d version: \"4711\" logger: \"velmor-initsyslog\" "
      "os: LINUX_OS tool_type: \"cmdline\"",
      LocalHostName(), NowSeconds(), getuid(), kBuildTime);
  EXPECT_EQ(Datagrams(syslog_), std::vector<std::string>{expected});
  EXPECT_EQ(PermissionBits(MarkerDir()), 0700);
  EXPECT_EQ(PermissionBits(Marker()), 0600);
  // The marker carries no content; only its modification time counts.
  EXPECT_EQ(fs::file_size(Marker()), 0u);
}

TEST_F(UsageRecordTest, SendsAtMostOnceADay) {
  Init();
  EXPECT_EQ(Datagrams(syslog_).size(), 1u);
  Init();
  // The marker keeps its real file time while the fake clock moves. At 23 hours it is younger than
  // 24, and at 23 + 2 = 25 hours the record is due again.
  clock_.Advance(std::chrono::hours(23));
  Init();
  EXPECT_EQ(Datagrams(syslog_).size(), 0u) << "a second start within 24 hours";
  clock_.Advance(std::chrono::hours(2));
  Init();
  EXPECT_EQ(Datagrams(syslog_).size(), 1u) << "a start after 24 hours";
}

TEST_F(UsageRecordTest, DisabledByFlagCreatesNothing) {
  ASSERT_FALSE(flag::Set("syslog_on_start", "false"));
  velmor::UsageRecordInit()();
  EXPECT_TRUE(Datagrams(syslog_).empty());
  // Init returns before the sender runs, so not even the per-user directory is made.
  EXPECT_TRUE(fs::is_empty(endpoints_.marker_root));
}

TEST_F(UsageRecordTest, UnusableMarkerDirectorySuppressesTheRecord) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  // The link's target is itself a private directory, so that case can fail only because of the
  // link.
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
  struct Case {
    std::string name;
    std::function<void(const fs::path& marker_dir)> make;
  };
  // Each entry puts something unsuitable where the marker directory belongs, before the start.
  const Case cases[] = {
      {"open to others", [](const fs::path& d) { fs::create_directory(d); fs::permissions(d, fs::perms(0755)); }},
      {"group readable", [](const fs::path& d) { fs::create_directory(d); fs::permissions(d, fs::perms(0740)); }},
      {"symbolic link to a private directory", [&](const fs::path& d) { fs::create_directory_symlink(elsewhere, d); }},
      {"regular file", [](const fs::path& d) { std::ofstream{d}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index within the array gives each case a root of its own, root_0 to root_3, so nothing
    // carries over.
    endpoints_.marker_root = dir_ / ("root_" + std::to_string(&c - cases));
    fs::create_directory(endpoints_.marker_root);
    c.make(MarkerDir());
    Init();
    EXPECT_TRUE(Datagrams(syslog_).empty());
    EXPECT_FALSE(fs::exists(Marker()));
    // A marker written through the symbolic link would turn up here.
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

TEST_F(UsageRecordTest, NoReachableSocketStillWritesTheMarker) {
  endpoints_.syslog_paths = {dir_ / "missing", dir_ / "also_missing"};
  Init();
  EXPECT_TRUE(Datagrams(syslog_).empty());
  // The marker shows that the attempt was counted although nothing could be sent.
  EXPECT_EQ(PermissionBits(Marker()), 0600);
}

TEST_F(UsageRecordTest, SocketKindsTriedBeforePaths) {
  const int stream = Bound(SOCK_STREAM, dir_ / "stream", false);
  ASSERT_GE(stream, 0);
  const Log record = Entry({"prog"});

  // The stream socket is listed first, yet a datagram connection to it fails, so the datagram
  // round goes on to the second path and succeeds there.
  endpoints_.syslog_paths = {dir_ / "stream", dir_ / "log"};
  SyslogOnStart(record);
  EXPECT_EQ(Datagrams(syslog_), std::vector<std::string>{SyslogLine(record)}) << "datagram before stream";
  // Nobody connected, so the stream socket was not even dialled successfully.
  EXPECT_EQ(StreamText(stream), std::nullopt);

  // Without this the marker from the first send would suppress the second.
  fs::remove(Marker());
  endpoints_.syslog_paths = {dir_ / "missing", dir_ / "stream"};
  SyslogOnStart(record);
  EXPECT_EQ(StreamText(stream), SyslogLine(record)) << "stream when no datagram socket answers";
  close(stream);
}

TEST_F(UsageRecordTest, CorporateHostReportsToTheDaemonWithArguments) {
  Log record = Entry({"prog", "--flag=\"x\""});
  // The suffix is put into the record itself, so the test does not depend on the name of the
  // machine.
  record.HostName = "ws7" + std::string(kCorpSuffix);

  const int daemon = Bound(SOCK_STREAM, endpoints_.daemon_socket, true);
  ASSERT_GE(daemon, 0);
  SyslogOnStart(record);
  // The daemon gets the bare text with the arguments, their quotes escaped, and without the
  // system-log prefix.
  EXPECT_EQ(StreamText(daemon), Message(record, true));
  EXPECT_TRUE(Datagrams(syslog_).empty());
  EXPECT_FALSE(fs::exists(MarkerDir())) << "the daemon path keeps no marker";
  close(daemon);

  // With the listener closed the dial fails. The daemon path left no marker, so the fallback is
  // due at once and sends the line without arguments.
  SyslogOnStart(record);
  EXPECT_EQ(Datagrams(syslog_), std::vector<std::string>{SyslogLine(record)}) << "no daemon: system log";
}

// The socket kinds go in their order (datagram, stream, sequenced packets),
// each over every path, before the next kind is tried.
TEST_F(UsageRecordTest, SequencedPacketsComeLast) {
  const int stream = Bound(SOCK_STREAM, dir_ / "stream", false);
  const int packets = Bound(SOCK_SEQPACKET, dir_ / "packets", false);
  ASSERT_GE(stream, 0);
  ASSERT_GE(packets, 0);
  const Log record = Entry({"prog"});

  // The packet socket comes first in the list, but the stream round covers both paths before
  // packets get a turn.
  endpoints_.syslog_paths = {dir_ / "packets", dir_ / "stream"};
  SyslogOnStart(record);
  EXPECT_EQ(StreamText(stream), SyslogLine(record)) << "stream before sequenced packets";
  EXPECT_EQ(StreamText(packets), std::nullopt);

  fs::remove(Marker());
  // The stream socket is still open but no longer listed, which leaves only the packet socket to
  // answer.
  endpoints_.syslog_paths = {dir_ / "missing", dir_ / "packets"};
  SyslogOnStart(record);
  EXPECT_EQ(StreamText(packets), SyslogLine(record)) << "sequenced packets when nothing else answers";
  close(stream);
  close(packets);
}

// The marker's name is the program path with every "/" and "." made "_"; a
// marker exactly 24 hours old is due again, a younger one is not.
TEST_F(UsageRecordTest, MarkerNameAndAge) {
  const std::string root = endpoints_.marker_root;
  // No marker exists yet, so the record is due. The call also creates the private directory that
  // the file below needs.
  const MarkerDecision fresh = shouldLog("//a.b/c.d:e.f", root);
  EXPECT_EQ(fresh.marker, (MarkerDir() / "__a_b_c_d:e_f").string());
  EXPECT_TRUE(fresh.send);

  std::ofstream{fresh.marker};
  // A whole second, so that a marker time can equal now minus 24 hours.
  const auto since_epoch = clock_.Get().time_since_epoch();
  // Moves the clock on by the missing fraction: at 12.3 seconds past the epoch it would advance by
  // 0.7 to 13.
  clock_.Advance(std::chrono::ceil<std::chrono::seconds>(since_epoch) - since_epoch);
  // The first two rows sit on either side of the limit: 24 hours is due, one second less is not.
  // Age 0 and 25 hours lie well to each side.
  const struct {
    std::chrono::seconds age;
    bool send;
  } ages[] = {{std::chrono::hours(24), true}, {std::chrono::hours(24) - std::chrono::seconds(1), false},
              {std::chrono::seconds(0), false}, {std::chrono::hours(25), true}};
  for (const auto& a : ages) {
    const auto when = std::chrono::floor<std::chrono::seconds>(clock_.Get().time_since_epoch()) - a.age;
    // The first entry is the access time and the second the modification time; the age check reads
    // the second.
    const timespec times[2] = {{.tv_sec = when.count(), .tv_nsec = 0}, {.tv_sec = when.count(), .tv_nsec = 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, fresh.marker.c_str(), times, 0), 0);
    EXPECT_EQ(shouldLog("//a.b/c.d:e.f", root).send, a.send) << a.age.count() << "s old";
  }
}

TEST(UsageRecordDefaultsTest, EndpointsAndFlag) {
  // Outside the fixture nothing is replaced, so this calls the default; it only reads the values
  // and opens nothing.
  const Endpoints defaults = EndpointsOp()();
  EXPECT_EQ(defaults.syslog_paths, (std::vector<std::string>{"/dev/log", "/var/run/syslog"}));
  EXPECT_EQ(defaults.marker_root, "/tmp");
  // Declares the flag for when this test runs alone, without the fixture's suite set-up.
  InitUsageRecord();
  const flag::Flag* f = flag::Lookup("syslog_on_start");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->def_value, "true");
  EXPECT_EQ(f->usage, "syslog() on program start-up.  We collect these logs to identify used (vs obsolete) binaries");
}

TEST(UsageRecordMessageTest, TextForm) {
  Log base;
  base.HostName = "h.example";
  base.Language = "c++";
  // The second argument has a space and the third a quote and a backslash, which must come out
  // escaped within the quotes.
  base.Argv = {"/bin/prog", "a b", "q\"\\"};
  base.LogTimestamp = 12;
  base.Uid = 1000;
  base.LogPath = "//x:y";
  base.BuildTimestamp = 34;
  base.Version = "0";
  base.Os = "LINUX_OS";
  base.ToolType = "cmdline";
  const std::string head =
      "host_name: \"h.example\" language: \"c++\" log_timestamp: 12 uid: 1000 log_path: \"//x:y\" "
      "build_timestamp: 34 version: \"0\" logger: \"velmor-initsyslog\" os: LINUX_OS tool_type: \"cmdline\"";
  struct Case {
    std::string name;
    std::function<void(Log&)> change;
    bool with_arguments;
    std::string tail;
  };
  // Each case changes a fresh copy of the base record and names only the text expected after the
  // common head.
  const Case cases[] = {
      {"plain", [](Log&) {}, false, ""},
      {"arguments", [](Log&) {}, true, " argv: \"/bin/prog\" argv: \"a b\" argv: \"q\\\"\\\\\""},
      {"terminal program", [](Log& r) { r.TermProgram = "Term\t2"; }, false, " term_program: \"Term\\t2\""},
      {"user and metadata", [](Log& r) {
         r.Username = "ann";
         // The second pair has an empty value, which is still written out, unlike an empty user
         // name.
         r.MetaData = {{"k1", "v1"}, {"k2", ""}};
       },
       false, " username: \"ann\" meta_data < key: \"k1\" value: \"v1\" > meta_data < key: \"k2\" value: \"\" >"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log record = base;
    c.change(record);
    EXPECT_EQ(Message(record, c.with_arguments), head + c.tail);
  }
  // The base record has arguments, yet the system-log line ends with the head, without them.
  EXPECT_EQ(SyslogLine(base), "<38>ToolLogProto log_type=tool_usage " + head);
}

TEST(UsageRecordEntryTest, TermProgramFromEnvironment) {
  setenv("TERM_PROGRAM", "vt", 1);
  // Entry reads the environment on each call, so the change shows in the next record.
  EXPECT_EQ(Entry({"p"}).TermProgram, "vt");
  unsetenv("TERM_PROGRAM");
  EXPECT_EQ(Entry({"p"}).TermProgram, "");
}

TEST(UsageRecordDeathTest, ExitDoesNotWaitForTheSender) {
  // This style runs the test binary afresh for the child instead of continuing from a fork, which
  // suits a test that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The default sender runs here and its thread blocks on a promise that is never fulfilled. If
  // exit waited for that thread the child would hang instead of ending with code 0.
  EXPECT_EXIT(
      {
        InitUsageRecord();
        std::promise<void> never;
        auto blocked = EndpointsOp().ScopedReplace([&never] {
          never.get_future().wait();
          return Endpoints{};
        });
        Init();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace usagerecord
