// The once-only reader of the cluster task's names.
#include "net/rpc/routinghook/routinghook.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "base/log/captured_messages.h"
#include "base/log/log_init.h"
#include "core/scoped_env.h"

namespace routinghook {
namespace {

// Both tests use this one sink, which is never freed because it stays registered with the logger.
// The prefix filter leaves other components' INFO records out of the exact comparisons.
logging::CapturedMessages& infoRecords() {
  static auto* captured = [] {
    logging::InitLog();
    auto* c = new logging::CapturedMessages([](const logging::Meta& meta, std::string_view message) {
      return meta.severity == logging::Severity::kInfo && message.starts_with("routinghook:");
    });
    logging::RegisterTextSink(*c);
    return c;
  }();
  return *captured;
}

// Must hold the first fetchPellarJobUser call of the process: an earlier one would already have
// fixed the names and written the record.
TEST(RoutinghookTest, FirstCallReadsAndLogsLaterCallsDoNot) {
  infoRecords().Take();
  core::ScopedEnv handle("PELLAR_TASK_HANDLE", nullptr);
  EXPECT_EQ(fetchPellarJobUser(), JobUser("", ""));
  EXPECT_EQ(infoRecords().Take(),
            std::vector<std::string>{R"(routinghook: Initialized with PellarJob="", PellarUser="")"});
  core::ScopedEnv task("PELLAR_TASK_HANDLE", "7.MyJob.alice.12345");
  EXPECT_EQ(fetchPellarJobUser(), JobUser("", "")) << "not read again";
  EXPECT_TRUE(infoRecords().Take().empty());
}

TEST(RoutinghookTest, ConcurrentFirstCallsLogOnceAndAgreeConcurrent) {
  infoRecords().Take();
  core::ScopedEnv task("PELLAR_TASK_HANDLE", "7.MyJob.alice.12345");
  constexpr int kThreads = 8;
  // A reader of its own, since the process-wide one has already spent its once_flag.
  JobUserReader reader;
  std::latch start(kThreads);
  std::vector<JobUser> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Holds every thread until all eight have arrived, so that their calls overlap.
      start.arrive_and_wait();
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed; the joins come before the reads.
      got[i] = reader();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const JobUser& names : got) EXPECT_EQ(names, JobUser("MyJob", "alice"));
  EXPECT_EQ(infoRecords().Take(),
            std::vector<std::string>{R"(routinghook: Initialized with PellarJob="MyJob", PellarUser="alice")"});
}

}  // namespace
}  // namespace routinghook
