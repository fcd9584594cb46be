// The reporter chain stage by stage with held-back tasks and gated children,
// and the whole chain from the parser to a datagram on a socket of the test's
// own.
#include "production/machine_locality/prodhostname/reporting/reporting.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include <gtest/gtest.h>

#include "core/fake_clock.h"
#include "core/format.h"
#include "core/temp_dir.h"
#include "core/unique_fd.h"
#include "pellar/pellarletlib/userspace_monitor.pb.h"
#include "production/machine_locality/proto/prodhostname.pb.h"

namespace reporting {
namespace {

// The node agent's side: a bound datagram socket and a limit file it writes
// in place.
class Agent {
 public:
  // The limit file must bear the name that NewUsageReporter appends to LimitDirectory, so that a
  // chain built on the same directory finds this agent's limit.
  explicit Agent(const core::TempDir& dir) : limit_path_(dir.File("prod_hostname_info")), socket_path_(dir.File("s")) {
    limit_fd_ = core::UniqueFd(::open(limit_path_.c_str(), O_RDWR | O_CREAT, 0644));
    SetLimit(0);
    socket_ = core::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is left alone, so the path stays terminated; a path
    // too long for the field would be cut.
    std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // A bound on the wait for a datagram, should none ever come.
    timeval bound{60, 0};
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  // Writes the number as four raw bytes at offset 0 of the same file, so a Limit made earlier sees
  // the new value.
  void SetLimit(uint32_t n) { ASSERT_EQ(::pwrite(limit_fd_.get(), &n, sizeof n, 0), 4); }
  userspacemonitor::Limit Limit() { return *userspacemonitor::CreateLimit(limit_path_); }
  std::string Receive() {
    char buf[65536];
    // One call takes one datagram. When the 60 seconds run out, recv fails and the caller gets an
    // empty string.
    const ssize_t n = ::recv(socket_.get(), buf, sizeof buf, 0);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }
  const std::string& socket_path() const { return socket_path_; }

 private:
  std::string limit_path_, socket_path_;
  core::UniqueFd limit_fd_, socket_;
};

// Has no lock, so it suits stages that call it on the test's own thread, as LimitedReporter does.
class Names final : public ProdHostnameParseReporter {
 public:
  void ReportParsed(std::string_view name) override { names.emplace_back(name); }
  std::vector<std::string> names;
};

// Keeps the reports; with a gate, each call first waits for the gate to open.
class Reports final : public ProdHostnameUsageReporter {
 public:
  explicit Reports(bool gated = false) : open_(!gated) {}
  void ReportUsage(std::unique_ptr<ProdHostnameUsage> report) override {
    std::unique_lock lock(mu_);
    // Arrivals are counted before the gate, so WaitForArrivals can see calls that are still held
    // at it. notify_all is needed because tests waiting for arrivals and calls waiting for the
    // gate share one condition variable.
    ++arrived_;
    changed_.notify_all();
    // Waiting releases the mutex, which lets the other sending tasks come in and be counted too.
    changed_.wait(lock, [this] { return open_; });
    reports.push_back(std::move(report));
  }
  void WaitForArrivals(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Read by the tests without the lock, so look at it when no task can still be adding: after the
  // queue is destroyed, or after held tasks have run on the test's thread.
  std::vector<std::unique_ptr<ProdHostnameUsage>> reports;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_;
};

// Holds the preparing tasks back until the test runs them.
class HeldTasks {
 public:
  HeldTasks() : guard_(StartTask().ScopedReplace([this](std::function<void()> t) { tasks.push_back(std::move(t)); })) {}
  void RunAll() {
    // The batch is moved out first, so a task started while these run would wait for the next
    // RunAll and not disturb the loop. Afterwards `tasks` is empty, and tests count new tasks from
    // zero.
    std::vector<std::function<void()>> now = std::move(tasks);
    tasks.clear();
    for (auto& t : now) t();
  }
  std::vector<std::function<void()>> tasks;

 private:
  // Declared after `tasks`, so it is destroyed first: StartTask stops pointing at this object
  // before the vector goes.
  core::Replaceable<void(std::function<void()>)>::Scoped guard_;
};

// Each line is "path:line(function)"; some line names `function`, at a line of
// this file.
void ExpectStackText(const std::string& text, const std::string& function) {
  ASSERT_FALSE(text.empty());
  // The closing line feed matters to the loop below, which would skip a last line without one.
  ASSERT_EQ(text.back(), '\n');
  bool named = false;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    // For "a/b.cc:12(f())" the colon is at 6 and the first parenthesis at 9, giving the path
    // "a/b.cc" and the number "12". Parentheses inside the function name do no harm, since the
    // first one is taken.
    const size_t colon = line.find(':'), open = line.find('(');
    ASSERT_TRUE(colon != std::string::npos && colon > 0 && open > colon + 1 && line.back() == ')') << line;
    const std::string path = line.substr(0, colon), number = line.substr(colon + 1, open - colon - 1);
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << line;
    // Rejects an empty function name: "x:1()" has 5 characters and its parenthesis at 3, and 5 is
    // not above 5.
    EXPECT_GT(line.size(), open + 2) << line;
    if (line.find(function) != std::string::npos) {
      named = true;
      EXPECT_TRUE(path.ends_with("reporting_test.cc")) << line;
      EXPECT_NE(number, "0") << line;
    }
  }
  EXPECT_TRUE(named) << text;
}

TEST(ReportingTest, LimitSwitchesReportsOffAndOn) {
  core::TempDir dir("reporting_test");
  Agent agent(dir);
  Names names;
  // One LimitedReporter serves all the steps, so the test shows that a limit changed in place is
  // noticed in both directions.
  LimitedReporter limited(agent.Limit(), &names);
  const struct {
    uint32_t limit;
    const char* name;
    bool passed;
  } steps[] = {{0, "a", false}, {5, "b", true}, {0, "c", false}, {1, "d", true}};
  std::vector<std::string> want;
  for (const auto& s : steps) {
    agent.SetLimit(s.limit);
    limited.ReportParsed(s.name);
    if (s.passed) want.push_back(s.name);
  }
  EXPECT_EQ(names.names, want);
}

TEST(ReportingTest, BurstBeyondSixtyFourInPreparationIsDropped) {
  // A fixed time with a part below the second lets the test check seconds and nanoseconds exactly.
  core::FakeClock clock(core::Time(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123)));
  HeldTasks held;
  Reports reports;
  NonBlockingParseReporter preparing(64, &reports);
  // The tasks are held, so no place is returned during the loop: calls 1 to 64 take them all and
  // the 65th finds the count at 64.
  for (int i = 0; i < 65; ++i) preparing.ReportParsed("abc12-u1a2b");
  EXPECT_EQ(held.tasks.size(), 64u);  // the 65th is dropped
  // The tasks run here on the test's thread, so the reports are complete and can be counted
  // without waiting.
  held.RunAll();
  ASSERT_EQ(reports.reports.size(), 64u);
  // Prepared reports free their places.
  preparing.ReportParsed("xyz34-u0000");
  ASSERT_EQ(held.tasks.size(), 1u);
  held.RunAll();
  ASSERT_EQ(reports.reports.size(), 65u);
  const ProdHostnameUsage& last = *reports.reports.back();
  EXPECT_EQ(last.parsing_hostname(), "xyz34-u0000");
  EXPECT_EQ(last.timestamp().seconds(), 1'700'000'000);
  EXPECT_EQ(last.timestamp().nanos(), 123);
  EXPECT_TRUE(last.build_id().empty() && last.target_name().empty() && last.symbolize_url().empty());
  // The stack begins at the caller of ReportParsed: this test.
  ExpectStackText(last.stack_trace(), "BurstBeyondSixtyFourInPreparationIsDropped");
  EXPECT_NE(last.stack_trace().find("ReportingTest_BurstBeyondSixtyFourInPreparationIsDropped_Test::TestBody"),
            std::string::npos);
  // Frames of the reporter itself must be skipped, which depends on the skip count and on
  // ReportParsed not being inlined.
  EXPECT_EQ(last.stack_trace().find("NonBlockingParseReporter"), std::string::npos) << last.stack_trace();
}

TEST(ReportingTest, TaskThatCannotStartDropsTheReportAndFreesItsPlace) {
  // With room for a single report, one place not given back would be enough to make the second
  // call below fail.
  Reports reports;
  NonBlockingParseReporter preparing(1, &reports);
  {
    auto failing = StartTask().ScopedReplace(
        [](std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category()); });
    EXPECT_NO_THROW(preparing.ReportParsed("abc12-u1a2b"));
  }
  HeldTasks held;
  preparing.ReportParsed("abc12-u1a2b");
  EXPECT_EQ(held.tasks.size(), 1u);
  held.RunAll();
  EXPECT_EQ(reports.reports.size(), 1u);
}

TEST(ReportingTest, FullQueueDropsWithoutBlocking) {
  Reports child(/*gated=*/true);
  {
    // The queue lives in an inner scope so that its destructor has joined the sending tasks before
    // the child's reports are counted.
    std::unique_ptr<NonBlockingUsageReporter> queue = NewNonBlockingUsageReporter(&child);
    auto report = [](int i) {
      auto r = std::make_unique<ProdHostnameUsage>();
      r->set_parsing_hostname(std::to_string(i));
      return r;
    };
    // Each sending task takes one report and waits in the child...
    for (int i = 0; i < kSendingTasks; ++i) queue->ReportUsage(report(i));
    // Without this wait some of the first four reports could still be in the queue, and the number
    // dropped below would vary from run to run.
    child.WaitForArrivals(kSendingTasks);
    // ...so the queue fills, and what comes after is dropped at once.
    for (int i = 0; i < static_cast<int>(kQueueCapacity) + 10; ++i) queue->ReportUsage(report(100 + i));
    // Must come before the scope ends: the destructor joins tasks that are waiting at the gate,
    // and would not return while it is shut.
    child.Open();
  }  // closing the queue lets the tasks hand on what it holds
  // Of 4 + 1034 = 1038 reports offered, 4 were held in the child and 1024 in the queue, so 1028
  // arrive and 10 are dropped.
  EXPECT_EQ(child.reports.size(), kSendingTasks + kQueueCapacity);
}

TEST(ReportingTest, SetUpFailuresAndZeroLimitBuildNothing) {
  core::TempDir dir("reporting_test");
  // The directory is still empty here, so the first attempt fails on the limit file after the
  // socket was opened.
  auto limit_dir = LimitDirectory().ScopedReplace([&] { return dir.path(); });
  // No limit file.
  testing::internal::CaptureStderr();
  EXPECT_EQ(NewUsageReporter("3.myjob.alice.12345"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "userspacemonitor.CreateLimit(\"" + dir.File("prod_hostname_info") + "\"): open " +
                dir.File("prod_hostname_info") + ": no such file or directory\n");
  // A limit of 0 at set-up: nothing, and quietly.
  Agent agent(dir);
  testing::internal::CaptureStderr();
  // The Agent has just created the file with a limit of 0, which is a normal outcome and must not
  // be written to standard error.
  EXPECT_EQ(NewUsageReporter("3.myjob.alice.12345"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Above 0: a chain, which ends cleanly when dropped.
  agent.SetLimit(1);
  // The chain is a temporary, destroyed at the end of this statement, which joins its four sending
  // tasks. It was not installed, so no parse reaches it.
  EXPECT_NE(NewUsageReporter("3.myjob.alice.12345"), nullptr);
}

TEST(ReportingTest, FailedSendIsWrittenToStandardError) {
  core::Result<int> fd = userspacemonitor::OpenSocket();
  ASSERT_TRUE(fd.ok());
  // PellarletReporter does not close the descriptor it is given, so the test has to own it.
  core::UniqueFd owned(*fd);
  core::TempDir dir("reporting_test");
  // No socket is bound at this path, which makes the send fail.
  PellarletReporter reporter(owned.get(), "3.myjob.alice.12345", dir.File("nobody"));
  auto report = std::make_unique<ProdHostnameUsage>();
  report->set_parsing_hostname("abc12-u1a2b");
  testing::internal::CaptureStderr();
  reporter.ReportUsage(std::move(report));
  // The payload is the serialized report with just the name set: a tag byte of 10, shown as \n,
  // then the length 11, shown in octal as \013, then the 11 characters of the name.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            core::Sprintf("userspacemonitor.SendMessages(%d, task_handle: \"3.myjob.alice.12345\" payload: "
                          "\"\\n\\013abc12-u1a2b\", \"%s\"): sendto %s: no such file or directory\n",
                          owned.get(), dir.File("nobody"), dir.File("nobody")));
}

TEST(ReportingTest, ParsedNameReachesTheNodeAgent) {
  core::TempDir dir("reporting_test");
  Agent agent(dir);
  // Must precede NewUsageReporter, which builds nothing at a limit of 0. The two replacements
  // below must also be in place by then, as the paths are read while the chain is built.
  agent.SetLimit(1);
  auto socket = SocketPath().ScopedReplace([&] { return agent.socket_path(); });
  auto limit_dir = LimitDirectory().ScopedReplace([&] { return dir.path(); });
  std::unique_ptr<UsageChain> chain = NewUsageReporter("3.myjob.alice.12345");
  ASSERT_NE(chain, nullptr);
  // The chain stays installed for the rest of the process, so a second test in the same process
  // that called Install would get false.
  ASSERT_TRUE(Install(std::move(chain)));

  const core::Time before = core::Now();
  ASSERT_TRUE(prodhostname::Parse("abc12-u1a2b.example").ok());
  pellar::UserspaceData data;
  // Preparing and sending happen on other threads, so Receive blocks until the datagram comes or
  // its time limit runs out.
  ASSERT_TRUE(data.ParseFromString(agent.Receive()));
  EXPECT_EQ(data.task_handle(), "3.myjob.alice.12345");
  ProdHostnameUsage usage;
  ASSERT_TRUE(usage.ParseFromString(data.payload()));
  EXPECT_EQ(usage.parsing_hostname(), "abc12-u1a2b.example");
  // Compared in whole seconds, since the report may be stamped within the same second in which
  // `before` was taken.
  EXPECT_GE(usage.timestamp().seconds(),
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  ExpectStackText(usage.stack_trace(), "ReportingTest_ParsedNameReachesTheNodeAgent_Test::TestBody");
  // The limited reporter and the parser are the innermost frames.
  EXPECT_NE(usage.stack_trace().find("LimitedReporter::ReportParsed"), std::string::npos) << usage.stack_trace();
  EXPECT_NE(usage.stack_trace().find("prodhostname::"), std::string::npos) << usage.stack_trace();
}

}  // namespace
}  // namespace reporting
