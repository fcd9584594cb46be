// WithPolicy: attempts, waits within their bounds, the budget error, the
// context, and the verbose line per retried failure.
#include "util/retry/retry.h"

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/verbosity.h"
#include "core/fake_clock.h"
#include "frameworks/automation/logging/ctxlog/ctxlog.h"
#include "util/retry/backoff.h"
#include "util/retry/from_float_seconds.h"
#include "util/status/classify.h"
#include "util/status/init.h"

namespace retry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Makes u zero, so a wait keeps its full capped length.
constexpr uint64_t kNoJitter = 0;
// Sets all of the low 53 bits, so a wait loses almost 40 % before the floor applies.
constexpr uint64_t kFullJitter = ~uint64_t{0};  // u just below 1

// An operation that fails `failures` times with `err`, then succeeds.
struct Flaky {
  int failures;
  core::Error err;
  int calls = 0;
  core::Error operator()() {
    ++calls;
    // The call is counted before the comparison, so with `failures` = 2 calls 1 and 2 fail and
    // call 3 succeeds.
    return calls <= failures ? err : core::Error();
  }
};

// Tests that need no clock of their own read the waits from `clock_`. A test that loops over cases
// declares a local clock instead, so that each case starts with an empty list of waits.
class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    status::InitStatus();
    ctxlog::InitCtxlog();
  }
  // Collects the retry lines of the calls made with the returned context.
  core::Context Recording() {
    return ctxlog::AttachLogger(core::Context::Background(),
                                [this](ctxlog::LogInfo* info) { lines_.push_back(info->RawMessage); });
  }
  // The verbosity is global to the process. TearDown puts it back to 0 so that a test that raised
  // it does not change what later tests log.
  void Verbose(int level) { ASSERT_TRUE(logging::SetVerbosity(std::to_string(level)).ok()); }
  void TearDown() override { Verbose(0); }

  core::FakeClock clock_;
  std::vector<std::string> lines_;
};

// `want_waits` is one less than the calls when the budget runs out, because the last failure
// returns before waiting. When the operation succeeds in the end, each failure before it has cost
// one wait: 7 failures without a limit make 8 calls and 7 waits.
TEST_F(RetryTest, Attempts) {
  const core::Error boom = core::New("boom");
  struct Case {
    const char* name;
    int failures;
    int64_t max_attempts;
    int want_calls;
    size_t want_waits;
    std::string want_err;  // "" for success
  };
  const Case cases[] = {
      {"first try", 0, 3, 1, 0, ""},
      {"budget 1", 5, 1, 1, 0, "retry budget exhausted (1 attempts): boom"},
      {"budget 3", 5, 3, 3, 2, "retry budget exhausted (3 attempts): boom"},
      {"succeeds on the last", 2, 3, 3, 2, ""},
      {"no limit", 7, 0, 8, 7, ""},
      {"negative is no limit", 4, -1, 5, 4, ""},
  };
  for (const Case& c : cases) {
    core::FakeClock clock;
    Flaky op{c.failures, boom};
    // std::function copies the callable it is given. std::ref makes it call this very `op`, so
    // that `op.calls` can be read afterwards; with a copy it would still be 0.
    core::Error err = WithPolicy(core::Context::Background(), Always, {seconds(1), seconds(5), c.max_attempts},
                                 std::ref(op));
    EXPECT_EQ(op.calls, c.want_calls) << c.name;
    EXPECT_EQ(clock.waits().size(), c.want_waits) << c.name;
    EXPECT_EQ(err ? err.Message() : "", c.want_err) << c.name;
    if (err) {
      // The budget error wraps the last failure with %w, so callers can still find the cause in
      // the chain.
      EXPECT_TRUE(core::Is(err, boom)) << c.name;
    }
  }
}

// The budget error carries no status itself. Classification unwraps it and reaches the status
// error of the last attempt, so running out of attempts does not turn the code into UNKNOWN.
TEST_F(RetryTest, BudgetErrorKeepsTheCanonicalCode) {
  Flaky op{9, status::Error(status::kFailedPrecondition, "not yet")};
  core::Error err = WithPolicy(core::Context::Background(), Always, {seconds(1), seconds(5), 2}, std::ref(op));
  EXPECT_EQ(err.Message(), "retry budget exhausted (2 attempts): generic::failed_precondition: not yet");
  EXPECT_EQ(status::ApproximateCanonicalCode(err), status::kFailedPrecondition);
}

TEST_F(RetryTest, RefusedErrorIsReturnedUnchangedWithoutWaitOrLine) {
  // With logging switched on, an empty `lines_` shows that the refusal returned before the log
  // statement, and not merely that the level was too low.
  Verbose(1);
  const core::Error fatal = status::Error(status::kPermissionDenied, "no");
  Flaky op{1, fatal};
  auto only_precondition = [](const core::Error& e) {
    return status::ApproximateCanonicalCode(e) == status::kFailedPrecondition;
  };
  core::Error err = WithPolicy(Recording(), only_precondition, {seconds(5), seconds(300), 100}, std::ref(op));
  EXPECT_EQ(err, fatal);
  EXPECT_EQ(op.calls, 1);
  EXPECT_TRUE(clock_.waits().empty());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(RetryTest, OneLinePerRetriedFailureAtVerbosityOne) {
  Flaky op{5, core::New("boom")};
  EXPECT_TRUE(WithPolicy(Recording(), Always, {seconds(1), seconds(5), 3}, std::ref(op)));
  EXPECT_TRUE(lines_.empty());  // verbosity 0: nothing

  Verbose(1);
  // Without the reset the count would go on from 3: calls 4 and 5 would fail, call 6 would
  // succeed, and the second run would return nil instead of the budget error.
  op.calls = 0;
  EXPECT_TRUE(WithPolicy(Recording(), Always, {seconds(1), seconds(5), 3}, std::ref(op)));
  // The line is written also after the last allowed attempt.
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "call failed on attempt 0 with err=boom, retrying.",
                        "call failed on attempt 1 with err=boom, retrying.",
                        "call failed on attempt 2 with err=boom, retrying.",
                    }));
}

// Runs the whole loop with fixed draws and checks limits that hold for whatever the jitter is;
// exact values are compared only for the draw without jitter.
TEST_F(RetryTest, WaitsStayWithinTheirBounds) {
  const uint64_t draws[] = {kNoJitter, kFullJitter, uint64_t{1} << 52, 0x123456789abcdefULL};
  for (uint64_t draw : draws) {
    core::FakeClock clock;
    auto fixed = RandomOp().ScopedReplace([draw] { return draw; });
    // Failures and attempts are both 20, so the run ends with the budget error after 19 waits, one
    // between each two calls.
    Flaky op{20, core::New("boom")};
    ASSERT_TRUE(WithPolicy(core::Context::Background(), Always, {seconds(1), seconds(5), 20}, std::ref(op)));
    const std::vector<core::Duration> waits = clock.waits();
    ASSERT_EQ(waits.size(), 19u);
    // Exponent 0 gives the base itself. Jitter could only shorten it, and the floor lifts it back
    // to 1 s.
    EXPECT_EQ(waits[0], seconds(1)) << draw;  // the first wait is exact
    EXPECT_GE(waits[1], seconds(1));
    EXPECT_LE(waits[1], milliseconds(1300));
    // From here on the delay before jitter is capped at 5 s, since 1.3^6 is about 4.83 and 1.3^7
    // about 6.27. Taking off at most 40 % leaves no less than 3 s.
    for (size_t i = 7; i < waits.size(); ++i) {  // 1.3^7 >= 5
      EXPECT_GE(waits[i], seconds(3)) << draw << " wait " << i;
      EXPECT_LE(waits[i], seconds(5)) << draw << " wait " << i;
    }
    if (draw == kNoJitter) {
      // 1.3 squared is 1.69, still below the cap, so the third wait is 1.69 s to the nanosecond.
      EXPECT_EQ(waits[2], core::Duration(1'690'000'000));
      EXPECT_EQ(waits[7], seconds(5));
    }
  }
}

TEST_F(RetryTest, Backoff) {
  auto fixed = RandomOp().ScopedReplace([] { return kFullJitter; });
  struct Case {
    core::Duration base, max;
    int64_t retries;
    core::Duration want;
  };
  const Case cases[] = {
      {seconds(1), seconds(5), 0, seconds(1)},             // retries 0: always the base
      {seconds(1), seconds(5), 1, seconds(1)},             // 1.3 s × 0.6 < base: the base
      {seconds(1), seconds(5), 30, seconds(3)},            // 5 s × (1 - 0.4u), u just below 1
      {seconds(10), seconds(5), 3, seconds(10)},           // above max from the start: cut, then floored
  };
  for (const Case& c : cases) EXPECT_EQ(Backoff(c.base, c.max, c.retries), c.want);
}

// The jitter is u times 40 % of the capped delay, u built from the low 53
// bits of one draw; bits above them do not count.
TEST_F(RetryTest, JitterComesFromTheLowBitsOfOneDraw) {
  struct Case {
    uint64_t draw;
    int64_t retries;
    core::Duration want;
  };
  const Case cases[] = {
      {uint64_t{1} << 52, 30, seconds(4)},                       // u = 0.5: 5 s less 20 %
      {uint64_t{1} << 53, 30, seconds(5)},                       // only a bit above the 53: u = 0
      {(uint64_t{1} << 63) | (uint64_t{1} << 51), 30, core::Duration(4'500'000'000)},  // u = 0.25
      {uint64_t{1} << 52, 2, core::Duration(1'352'000'000)},    // 1.69 s less 20 %
  };
  for (const Case& c : cases) {
    // The lambda refers to `c`, which outlives the replacement: `fixed` ends with each pass of the
    // loop and the next case installs its own draw.
    auto fixed = RandomOp().ScopedReplace([&c] { return c.draw; });
    EXPECT_EQ(Backoff(seconds(1), seconds(5), c.retries), c.want) << c.draw << " retries " << c.retries;
  }
}

// The context is first looked at during a wait: an operation runs once even
// under a context that has already ended.
TEST_F(RetryTest, AnEndedContextStillGetsTheFirstCall) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  Flaky succeeds{0, core::New("boom")};
  // Success returns before the loop comes to the context, so the cancellation goes unnoticed and
  // the result is nil.
  EXPECT_FALSE(WithPolicy(ctx, Always, {seconds(1), seconds(5), 3}, std::ref(succeeds)));
  EXPECT_EQ(succeeds.calls, 1);
  Flaky fails{5, core::New("boom")};
  // After a failure the loop reaches the wait, where the ended context takes over: its error
  // replaces "boom" and there is no second call.
  EXPECT_EQ(WithPolicy(ctx, Always, {seconds(1), seconds(5), 3}, std::ref(fails)), core::Canceled());
  EXPECT_EQ(fails.calls, 1);
}

// A base of 0 becomes 1 ns and the maximum of -5 is raised to that base. Floor and ceiling are
// then equal, so jitter cannot move a wait and the random source needs no replacement. Three
// failures give three waits of 1 ns.
TEST_F(RetryTest, ZeroBaseAndSmallMax) {
  Flaky op{3, core::New("boom")};
  ASSERT_FALSE(WithPolicy(core::Context::Background(), Always, {core::Duration(0), core::Duration(-5), 0},
                          std::ref(op)));
  EXPECT_EQ(clock_.waits(), (std::vector<core::Duration>(3, core::Duration(1))));
}

TEST_F(RetryTest, ContextEndingDuringAWait) {
  {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    int calls = 0;
    core::Error err = WithPolicy(ctx, Always, {seconds(1), seconds(5), 10}, [&, &cancel = cancel] {
      // The context ends inside the second call, which still returns "boom". The loop learns of it
      // only at the following wait, so the caller gets the context's error and a third call is
      // never made.
      if (++calls == 2) cancel();
      return core::New("boom");
    });
    EXPECT_EQ(err, core::Canceled());
    EXPECT_EQ(calls, 2);
  }
  {
    auto fixed = RandomOp().ScopedReplace([] { return kNoJitter; });
    // The first two waits end at 2.3 s. The next one would take 1.69 s and end at 3.99 s, well
    // past the 2.5 s limit.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), milliseconds(2500));
    Flaky op{10, core::New("boom")};
    core::Error err = WithPolicy(ctx, Always, {seconds(1), seconds(5), 10}, std::ref(op));
    EXPECT_EQ(err, core::DeadlineExceeded());
    EXPECT_EQ(op.calls, 3);  // waits of 1 s and 1.3 s fit, the third passes the deadline
    // Called only after the checks, so that the deadline, and not this cancellation, is what ended
    // the retries.
    cancel();
  }
}

TEST(FromFloatSecondsTest, Normalises) {
  struct Case {
    double seconds;
    int64_t want_nanos;
  };
  // The fractions .5 and .25 are exact in binary, so the nanoseconds can be compared for equality.
  // 9.3e9 lies just beyond the limit of 9,223,372,036 s, while 1e300 is far outside anything an
  // int64_t could hold.
  const Case cases[] = {
      {1.5, 1'500'000'000},
      {-1.5, -1'500'000'000},  // -2 s and 500,000,000 ns
      {0, 0},
      {1700000000.25, 1'700'000'000'250'000'000},
      // Outside the range: its ends; NaN: the epoch.
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      {9.3e9, INT64_MAX},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(
                  unixtime::FromFloatSeconds(c.seconds).time_since_epoch())
                  .count(),
              c.want_nanos)
        << c.seconds;
  }
}

}  // namespace
}  // namespace retry
