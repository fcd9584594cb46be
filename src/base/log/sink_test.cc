// Sink registration: every registered sink gets the record, however many
// there are, and sinks may be registered while records are logged. The file
// sink's flush task ends with its sink.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <thread>

#include "base/log/file_sink.h"
#include "base/log/sink.h"

namespace logging {
namespace {

class CountingSink : public TextSink {
 public:
  EmitResult Emit(const Meta&, std::string_view line) override {
    ++lines;
    return {line.size(), {}};
  }
  bool Enabled(const Meta& meta) override { return meta.file == "sink_test"; }
  std::atomic<int> lines{0};
};

// Checked in a process of its own: sinks are registered for the life of the
// process, so sinks other tests of this executable registered would answer too.
bool EverySinkGetsEveryRecordWhileSinksAreAdded() {
  static auto* sinks = new std::deque<CountingSink>();  // sinks live for the process
  for (int i = 0; i < 6; ++i) RegisterTextSink(sinks->emplace_back());
  Meta meta;
  meta.file = "sink_test";
  EmitResult result = Printf(meta, "one", {});
  bool ok = !result.error;
  for (const CountingSink& sink : *sinks) ok = ok && sink.lines == 1;

  // Registering beside a logging thread: the lists are never read half grown.
  std::atomic<bool> stop{false};
  std::thread logger([&] {
    while (!stop) {
      Meta m;
      m.file = "sink_test";
      Printf(m, "more", {});
    }
  });
  for (int i = 0; i < 64; ++i) RegisterTextSink(sinks->emplace_back());
  stop = true;
  logger.join();
  Meta last;
  last.file = "sink_test";
  Printf(last, "last", {});
  return ok && sinks->back().lines >= 1;
}

TEST(SinkRegistry, EveryEnabledSinkGetsTheRecordAndRegistrationIsLocked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process runs only this test
  EXPECT_EXIT(std::exit(EverySinkGetsEveryRecordWhileSinksAreAdded() ? 0 : 1), testing::ExitedWithCode(0), "");
}

long ThreadCount() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

TEST(FileSinkTask, DestroyingTheSinkStopsAndJoinsItsFlushTask) {
  const long before = ThreadCount();
  auto sink = std::make_unique<FileSink>();
  sink->StartFlushTask();
  sink->StartFlushTask();  // once
  EXPECT_EQ(ThreadCount(), before + 1);
  sink.reset();
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
}  // namespace logging
