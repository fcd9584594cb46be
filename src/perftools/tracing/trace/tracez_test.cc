// The /tracez form and page.
#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "base/help/handler_table.h"
#include "core/duration.h"
#include "core/encoding.h"
#include "core/fake_clock.h"
#include "perftools/tracing/trace/internal.h"
#include "perftools/tracing/trace/trace.h"
#include "perftools/tracing/unixtime/unixtime.h"

namespace trace {
namespace {

using std::chrono::seconds;

// The flag and the sampling interval outlive a single test, so both are put back before and after
// each one. Expected times are compared exactly, which works because time comes from clock_ and
// moves when a test advances it.
class TracezTest : public testing::Test {
 protected:
  void SetUp() override {
    InitTrace();
    // flag::Set returns an error, so false here means that the flag was set.
    ASSERT_FALSE(flag::Set("dravel_trace_period", "131072"));
    clearIntervalForTest();
  }
  void TearDown() override {
    clearIntervalForTest();
    ASSERT_FALSE(flag::Set("dravel_trace_period", "131072"));
  }
  // A null argument leaves its key out, while "" sends the key with an empty value; the two are
  // separate cases in the table below. Values are not escaped here, so a caller passes special
  // characters already percent-encoded.
  static help::Request Form(const char* override, const char* duration = nullptr, const char* period = nullptr) {
    std::string query;
    auto add = [&](const char* key, const char* value) {
      if (value == nullptr) return;
      if (!query.empty()) query += '&';
      query += std::string(key) + "=" + value;
    };
    add("override", override);
    add("duration", duration);
    add("samplingperiod", period);
    return help::Request{.query = query, .form = ""};
  }
  static std::string Page(const help::Request& request) {
    help::Response response;
    ZHandler(response, request);
    // Error pages are expected to carry status 200 too, since ZHandler writes just the body.
    EXPECT_EQ(response.status, 200);
    return response.body;
  }

  core::FakeClock clock_;
  // What getInterval() should return when no override is in force; the period must match the flag
  // value set in SetUp.
  const samplingInterval fromFlag_{131072, neverExpire};
};

TEST_F(TracezTest, OverrideForm) {
  const core::Time now = clock_.Get();
  struct Case {
    const char* override;
    const char* duration;
    const char* period;
    const char* error;  // null: none
    samplingInterval want;
  };
  // Taken from the parser itself, so the test does not fix its wording. The string must outlive
  // the table, which keeps a pointer into it.
  const std::string badDuration = core::ParseDuration("5x").error().Message();
  // The rows cover the clamp at both ends, the fallback to the flag's 131072 for a missing or
  // unreadable period, zero raised to 1, and the failures, which must leave the interval alone.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, fromFlag_},
      {"start", "5s", "1", nullptr, {1, now + seconds(5)}},
      {"start", "1h", "7", nullptr, {7, now + seconds(600)}},
      {"start", "100ms", "7", nullptr, {7, now + seconds(1)}},
      {"start", "-5s", "7", nullptr, {7, now + seconds(1)}},
      {"start", "5s", "", nullptr, {131072, now + seconds(5)}},
      {"start", "5s", nullptr, nullptr, {131072, now + seconds(5)}},
      {"start", "5s", "abc", nullptr, {131072, now + seconds(5)}},
      {"start", "5s", "-3", nullptr, {131072, now + seconds(5)}},
      {"start", "5s", "0", nullptr, {1, now + seconds(5)}},
      {"start", "", "1", "must enter duration to override sampling period", fromFlag_},
      {"start", nullptr, "1", "must enter duration to override sampling period", fromFlag_},
      {"start", "5x", "1", badDuration.c_str(), fromFlag_},
      {"Start", "5s", "1", "unknown override request Start; only \"Start\" and \"Reset\" are supported", fromFlag_},
  };
  for (const Case& c : cases) {
    // Starting each row from a cleared interval makes fromFlag_ prove that a failing request
    // changed nothing, not that an earlier row's override survived.
    clearIntervalForTest();
    const core::Error err = applyOverrideRequest(Form(c.override, c.duration, c.period));
    const std::string label = std::string(c.override ? c.override : "-") + " " + (c.duration ? c.duration : "-") +
                              " " + (c.period ? c.period : "-");
    EXPECT_EQ(err ? err.Message() : "", c.error ? c.error : "") << label;
    EXPECT_EQ(getInterval(), c.want) << label;
  }

  // The start has to succeed first, or the reset would have nothing to undo.
  ASSERT_FALSE(applyOverrideRequest(Form("start", "5s", "1")));
  ASSERT_FALSE(applyOverrideRequest(Form("reset")));
  EXPECT_EQ(getInterval(), fromFlag_);
}

// Pins the boundary: an override still holds at exactly its expiration time and is gone one
// nanosecond later.
TEST_F(TracezTest, OverrideEndsAfterItsDuration) {
  ASSERT_FALSE(applyOverrideRequest(Form("start", "5s", "1")));
  const samplingInterval override{1, clock_.Get() + seconds(5)};
  clock_.Advance(seconds(5));
  EXPECT_EQ(getInterval(), override);
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(getInterval(), fromFlag_);
}

TEST_F(TracezTest, PageShowsTheFormAndTheOverride) {
  const std::string plain = Page(Form(nullptr));
  EXPECT_NE(plain.find("<title>Tracing Controls</title>"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Short term Tracing Controls"), std::string::npos);
  EXPECT_NE(plain.find("<form action=\"/tracez\" method=\"GET\">"), std::string::npos);
  EXPECT_NE(plain.find("<input type=\"text\" name=\"duration\" value=\"30s\"> (max 600s)"), std::string::npos);
  EXPECT_NE(plain.find("Change sampling rate to 1/<input type=\"number\" name=\"samplingperiod\" value=\"131072\">"),
            std::string::npos);
  EXPECT_NE(plain.find("<input type=\"submit\" name=\"override\" value=\"start\">"), std::string::npos);
  EXPECT_NE(plain.find("<input type=\"submit\" name=\"override\" value=\"reset\">"), std::string::npos);
  // The italic tag occurs just in the override sentence, so its absence shows that the empty
  // Expiration suppressed it.
  EXPECT_EQ(plain.find("<i>"), std::string::npos);

  // The templates were parsed by the first Page call, so seeing 1000 now proves that the default
  // is looked up at each rendering.
  ASSERT_FALSE(flag::Set("dravel_trace_period", "1000"));
  EXPECT_NE(Page(Form(nullptr)).find("name=\"samplingperiod\" value=\"1000\""), std::string::npos);

  // One request both starts the override and shows it, which checks that the handler applies the
  // form before reading the interval.
  const std::string overridden = Page(Form("start", "30s", "16"));
  const std::string until = (*unixtime::ToNano(clock_.Get() + seconds(30))).String();
  EXPECT_NE(overridden.find("<i>Sampling chance currently changed to 1 out of 16 until " + until + "</i>"),
            std::string::npos)
      << overridden;
}

TEST_F(TracezTest, ErrorPageIsEscapedText) {
  EXPECT_EQ(Page(Form("start", "", "1")), "<html>must enter duration to override sampling period</html>");
  // The query decodes to "<b>", which the error template must print as text. The quotes of the
  // message itself are escaped as well.
  EXPECT_EQ(Page(Form("%3Cb%3E")),
            "<html>unknown override request &lt;b&gt;; only &#34;Start&#34; and &#34;Reset&#34; are "
            "supported</html>");
  EXPECT_EQ(getInterval(), fromFlag_);
}

}  // namespace
}  // namespace trace
