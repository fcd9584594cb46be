// The early buffer: lines kept before Init, the flush, and direct records after.
#include "production/machine_locality/logging/early_log.h"

#include <time.h>

#include <source_location>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fake_clock.h"
#include "core/scoped_env.h"
#include "production/testing/log_capture.h"

namespace machine_locality::logging {
namespace {

using production::testing::Record;

production::testing::LogCapture& Sink() { return production::testing::LogCapture::Get(); }

class EarlyLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's members are built before SetUp runs, so TZ and the fake clock are already in
    // place here.
    static_cast<void>(core::Now());  // the clock slot outlives the exit hooks
    // localtime_r need not look at TZ again by itself, so the changed variable is read in
    // explicitly.
    tzset();
    Sink().Take();
    // Lines kept by earlier code are flushed into the capture and then thrown away by the second
    // Take, so each test starts with both the buffer and the capture empty.
    flushLogBuffer();
    Sink().Take();
  }
  // 2026-01-02 03:04:05.000006 UTC.
  static core::Time Stamp() {
    struct tm tm {};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 mean January 2026. timegm reads the
    // fields as UTC whatever TZ says.
    tm.tm_year = 126;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    return core::Time(std::chrono::seconds(timegm(&tm))) + std::chrono::microseconds(6);
  }

  core::ScopedEnv tz_{"TZ", "UTC"};
  core::FakeClock clock_{Stamp()};
  // Declared before probe_, whose function reads it: members are destroyed in reverse order, so
  // the flag outlives the replacement. A test sets it to true to act as if Init had begun.
  bool initialized_ = false;
  core::Replaceable<bool()>::Scoped probe_{InitializedOp(), [this] { return initialized_; }};
};

TEST_F(EarlyLogTest, ErrorBeforeInitIsKeptUntilTheFlush) {
  // The expected line numbers count from this line: Errorf is one below and Infof two below. A
  // line inserted between them breaks the expectations.
  const std::source_location here = std::source_location::current();
  Errorf("boom");
  Infof("count %d", 2);
  EXPECT_TRUE(Sink().Take().empty());

  flushLogBuffer();
  const std::vector<Record> records = Sink().Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, std::string("(pre velmor init logging) Error E0102 03:04:05.000006 ") +
                                    here.file_name() + ":" + std::to_string(here.line() + 1) + "] boom");
  EXPECT_EQ(records[1].message, std::string("(pre velmor init logging) Info I0102 03:04:05.000006 ") +
                                    here.file_name() + ":" + std::to_string(here.line() + 2) + "] count 2");
  EXPECT_FALSE(records[0].verbose);

  // The buffer is empty now: a second flush writes nothing.
  flushLogBuffer();
  EXPECT_TRUE(Sink().Take().empty());
}

TEST_F(EarlyLogTest, AfterInitBeganMessagesAreOrdinaryRecordsOfTheCaller) {
  initialized_ = true;
  const int line = __LINE__ + 1;
  Infof("ready %s", "now");
  Errorf("failed %d", 3);
  std::vector<Record> records = Sink().Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "ready now");
  EXPECT_EQ(records[0].line, line);
  EXPECT_EQ(records[1].message, "failed 3");
  EXPECT_EQ(records[1].line, line + 1);
  EXPECT_NE(records[0].file.find("early_log_test"), std::string::npos) << records[0].file;
  // Direct records never pass through Keep, so the flush has nothing to write.
  flushLogBuffer();
  EXPECT_TRUE(Sink().Take().empty());
}

TEST_F(EarlyLogTest, DebugIsNeverKeptAndFollowsTheVerbosity) {
  Debugf("hidden %d", 1);
  flushLogBuffer();
  EXPECT_TRUE(Sink().Take().empty());

  ASSERT_TRUE(::logging::SetVerbosity("1").ok());
  Debugf("shown %d", 1);
  // The level is reset before the size assertion, which would leave the test early on failure and
  // let verbose logging leak into later tests.
  ASSERT_TRUE(::logging::SetVerbosity("0").ok());
  const std::vector<Record> records = Sink().Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "shown 1");
  EXPECT_TRUE(records[0].verbose);
  flushLogBuffer();
  EXPECT_TRUE(Sink().Take().empty());
}

}  // namespace
}  // namespace machine_locality::logging
