// The health checker on the fake clock over a connection stand-in whose reads
// the test moves, and the connection's health-check frames read from the
// peer end of a socket pair.
#include "net/rpc/health_checker.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/text_format.h>

#include "core/fake_clock.h"
#include "core/peer_seconds.h"
#include "core/time_text.h"
#include "net/rpc/conn.h"
#include "net/rpc/frame_test_support.h"
#include "net/rpc/preallocated_headers.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstats/connstatus.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "testing/rillet/frame_codec.h"

namespace rpc {
namespace {

using namespace std::chrono_literals;

core::Time wholeSeconds(core::Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

// A connection stand-in: the test moves its last read; a health check it
// sends moves its last write, as the watcher would.
class fakeConn final : public healthCheckable {
 public:
  explicit fakeConn(core::Time now) : state_{wholeSeconds(now), wholeSeconds(now)} {}

  healthState healthCheckState() override {
    std::lock_guard lock(mu_);
    // A run that is not closed asks for the state exactly once, so this list holds the times of
    // the checks.
    checks_.push_back(core::Now());
    return state_;
  }
  void sendHealthCheck(int32_t type) override {
    std::lock_guard lock(mu_);
    sends_.push_back({type, core::Now()});
    state_.LastWrite = wholeSeconds(core::Now());
  }
  std::string String() const override { return "fake"; }

  // The peer's frame arrives now.
  void read() {
    std::lock_guard lock(mu_);
    state_.LastRead = wholeSeconds(core::Now());
  }
  core::Time lastRead() {
    std::lock_guard lock(mu_);
    return state_.LastRead;
  }
  struct sent {
    int32_t type;
    core::Time at;
  };
  std::vector<sent> sends() {
    std::lock_guard lock(mu_);
    return sends_;
  }
  std::vector<core::Time> checks() {
    std::lock_guard lock(mu_);
    return checks_;
  }

 private:
  std::mutex mu_;
  healthState state_;
  std::vector<sent> sends_;
  std::vector<core::Time> checks_;
};

class HealthCheckerTest : public ::testing::Test {
 protected:
  void TearDown() override { checker.Close(); }

  // Starts the checker; the action records when it runs.
  void start() {
    checker.Start(&peer, [this] { timeouts.push_back(core::Now()); });
  }

  // The order matters: peer's initializer reads the clock, and the checker, declared last, is
  // destroyed first, while the clock and the peer it uses still exist.
  core::FakeClock clock;
  fakeConn peer{clock.Get()};
  std::vector<core::Time> timeouts;  // written on the advancing thread
  healthChecker checker;
};

// Every check after the first wakes on a multiple of 10 ms, at least 1 s
// after the one before.
void expectWakeUps(const std::vector<core::Time>& checks) {
  // The first entry is the check Start runs itself, at whatever time the clock shows, so the grid
  // is tested from the second on.
  for (size_t i = 1; i < checks.size(); ++i) {
    EXPECT_EQ(checks[i].time_since_epoch() % 10ms, 0ns) << i;
    EXPECT_GE(checks[i] - checks[i - 1], 1s) << i;
  }
}

TEST_F(HealthCheckerTest, Version4HealthyPeerGetsAHealthCheckEveryTenSecondsOfWriteSilence) {
  start();
  for (int second = 1; second <= 65; ++second) {
    clock.Advance(1s);
    // A read every 5 s keeps the 20 s read deadline behind the next send time, so write silence
    // alone decides the wake-ups.
    if (second % 5 == 0) peer.read();  // the peer's own health checks
  }
  const auto sends = peer.sends();
  // A send follows the one before by 10 s plus at most about 105 ms of jitter and rounding. The
  // sixth is therefore out before 61 s and a seventh is not due before 70 s, so 65 s hold exactly
  // six.
  ASSERT_EQ(sends.size(), 6u);
  core::Time before = clock.Get() - 65s;
  for (const auto& s : sends) {
    EXPECT_EQ(s.type, 1);
    EXPECT_GE(s.at - before, 10s);
    EXPECT_LE(s.at - before, 10s + 120ms);
    before = s.at;
  }
  EXPECT_TRUE(timeouts.empty());
  EXPECT_FALSE(checker.Status().has_value());
  expectWakeUps(peer.checks());
}

TEST_F(HealthCheckerTest, Version4SilentPeerTimesOutAfterTheDelay) {
  const core::Time lastRead = peer.lastRead();
  start();
  clock.Advance(60s);
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_GE(timeouts[0] - lastRead, 20s);
  // Leaves room for one minimum wait of 1 s past the deadline, plus jitter below 100 ms and the
  // rounding.
  EXPECT_LE(timeouts[0] - lastRead, 21s + 110ms);
  const std::optional<status::Status> st = checker.Status();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code(), rpcstatus::Unreachable);
  EXPECT_EQ(st->msg(), "RPC connection timed out: FDD 20s, last read " + core::TimeText(lastRead));
  // Not armed again: no further check, send or action.
  const size_t checks = peer.checks().size(), sends = peer.sends().size();
  clock.Advance(120s);
  EXPECT_EQ(peer.checks().size(), checks);
  EXPECT_EQ(peer.sends().size(), sends);
  EXPECT_EQ(timeouts.size(), 1u);
  expectWakeUps(peer.checks());
}

TEST_F(HealthCheckerTest, Version5AsksOnceAndWaitsTenSeconds) {
  RPC_FailureDetectionDelayOption v5;
  // No fdd is set, so the default of 20 s stays. There is no timer before Start, so the option is
  // just stored.
  v5.set_health_check_version(5);
  checker.SetFailureDelay(&v5);
  const core::Time lastRead = peer.lastRead();
  start();
  clock.Advance(60s);
  const auto sends = peer.sends();
  // lastV5Request stays set while the peer is silent, so the check about 10 s after the request
  // declares the time-out instead of sending again.
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].type, 5);
  EXPECT_GE(sends[0].at - lastRead, 20s);
  EXPECT_LE(sends[0].at - lastRead, 21s + 110ms);
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_GE(timeouts[0] - sends[0].at, 10s);
  EXPECT_LE(timeouts[0] - sends[0].at, 11s + 110ms);
  EXPECT_EQ(checker.Status()->code(), rpcstatus::Unreachable);
}

TEST_F(HealthCheckerTest, Version5ReadAfterTheRequestClearsIt) {
  RPC_FailureDetectionDelayOption v5;
  v5.set_health_check_version(5);
  checker.SetFailureDelay(&v5);
  start();
  while (peer.sends().empty()) clock.Advance(1s);
  // The request leaves just after 20 s, so the loop ends at about 21 s and the answer is read at
  // 24 s. The check due near 30 s then finds the read deadline at 44 s, clears the request and
  // sleeps until that deadline.
  clock.Advance(3s);
  peer.read();  // the answer
  const core::Time answered = peer.lastRead();
  clock.Advance(15s);
  EXPECT_TRUE(timeouts.empty());
  EXPECT_EQ(peer.sends().size(), 1u);
  // Silent again: a new request (the first no longer outstanding), then the
  // time-out.
  clock.Advance(30s);
  // The second request goes out just after 44 s and the time-out follows just after 54 s, both
  // within the 69 s reached by now.
  const auto sends = peer.sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_GE(sends[1].at - answered, 20s);
  EXPECT_LE(sends[1].at - answered, 21s + 110ms);
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_GE(timeouts[0] - sends[1].at, 10s);
  EXPECT_LE(timeouts[0] - sends[1].at, 11s + 110ms);
  expectWakeUps(peer.checks());
}

TEST_F(HealthCheckerTest, SetFailureDelayAndFailureDelay) {
  // 1.5 s is truncated to 1 s and raised to the 2 s minimum, while 2.9 s is truncated to 2 s and
  // needs no raising, so both rows expect 2.
  const struct {
    const char* name;
    std::optional<std::string> option;  // absent: none given
    bool closed;
    double wantFdd;
    int32_t wantVersion;
  } rows[] = {
      {"nothing set", std::nullopt, false, 20, 4},
      {"fractional", "fdd: 1.5", false, 2, 4},
      {"truncated", "fdd: 2.9", false, 2, 4},
      {"below the minimum", "fdd: 0.5", false, 2, 4},
      {"version 5", "fdd: 30 health_check_version: 5", false, 30, 5},
      {"other version", "fdd: 30 health_check_version: 7", false, 30, 4},
      {"version without delay", "health_check_version: 5", false, 20, 5},
      {"a peer's huge value", "fdd: 1e300", false,
       static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(core::kPeerSecondsLimit).count()), 4},
      {"closed checker", "fdd: 30 health_check_version: 5", true, 20, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    healthChecker c;
    // Once closed, SetFailureDelay returns before storing anything, but FailureDelay still fills
    // in the defaults, hence 20 s and version 4 in that row.
    if (row.closed) c.Close();
    if (row.option) {
      RPC_FailureDetectionDelayOption opt;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(*row.option, &opt));
      c.SetFailureDelay(&opt);
    } else {
      c.SetFailureDelay(nullptr);
    }
    const RPC_FailureDetectionDelayOption got = c.FailureDelay();
    EXPECT_TRUE(got.has_fdd());
    EXPECT_TRUE(got.has_health_check_version());
    EXPECT_EQ(got.fdd(), row.wantFdd);
    EXPECT_EQ(got.health_check_version(), row.wantVersion);
  }
}

TEST_F(HealthCheckerTest, NewSettingsApplyAtOnce) {
  start();
  clock.Advance(3s);
  const size_t checks = peer.checks().size();
  RPC_FailureDetectionDelayOption opt;
  opt.set_fdd(30);
  opt.set_health_check_version(5);
  checker.SetFailureDelay(&opt);
  // SetFailureDelay has reset the pending timer to zero; an advance by nothing lets it fire
  // without moving the time, so the new check falls exactly on the clock's present.
  clock.Advance(0s);
  EXPECT_EQ(peer.checks().size(), checks + 1);
  EXPECT_EQ(peer.checks().back(), clock.Get());
  // Version 5 with 30 s: no send while reads are recent, the request only
  // after 30 s of silence.
  clock.Advance(25s);
  EXPECT_TRUE(peer.sends().empty());
  // This goes from 28 s to 38 s: the request leaves just after 30 s, and its answer deadline near
  // 40 s is still ahead.
  clock.Advance(10s);
  ASSERT_EQ(peer.sends().size(), 1u);
  EXPECT_EQ(peer.sends()[0].type, 5);
}

TEST_F(HealthCheckerTest, HugeDelayNeverTimesOut) {
  RPC_FailureDetectionDelayOption opt;
  // The value is cut to core::kPeerSecondsLimit, as the table above expects. If the last read plus
  // the delay overflowed, the deadline could land in the past and time out at once.
  opt.set_fdd(1e300);
  checker.SetFailureDelay(&opt);
  start();
  clock.Advance(std::chrono::hours(24 * 365));
  EXPECT_TRUE(timeouts.empty());
  EXPECT_TRUE(peer.sends().empty());
}

TEST_F(HealthCheckerTest, NextCheckAtLeastOneSecondAheadOnTheTenMillisecondGrid) {
  start();
  // The read deadline 0.5 s ahead: the check still waits a second.
  clock.Advance(19s + 500ms);
  const core::Time now = clock.Get();
  // A call draws a new jitter, so the loop samples its range. None of the calls sends: the health
  // check near 10 s puts the next one just past 20 s, and repeating the check at one time changes
  // nothing but the random state.
  for (int i = 0; i < 20; ++i) {
    const auto [d, st] = checker.runForTest(now);
    EXPECT_FALSE(st.has_value());
    EXPECT_GE(d, 1s);
    EXPECT_LT(d, 1s + 110ms);
    // The grid is one of absolute times, so the wake-up time is tested and not the delay.
    EXPECT_EQ((now + d).time_since_epoch() % 10ms, 0ns);
  }
}

TEST_F(HealthCheckerTest, ClosedCheckerDoesNothing) {
  checker.Close();
  // Start returns before it stores the connection or makes a timer, so even its own first check is
  // absent below.
  start();
  clock.Advance(60s);
  EXPECT_TRUE(peer.checks().empty());
  EXPECT_TRUE(timeouts.empty());
  EXPECT_FALSE(checker.Status().has_value());
}

// Ticks on the timer's task while another thread reads and closes: after
// Close nothing runs (the thread checker's job runs this test).
TEST_F(HealthCheckerTest, ConcurrentCloseAndTicks) {
  start();
  std::thread advancing([&] {
    // 400 steps of 100 ms make 40 s, enough to pass the 20 s time-out if the close comes late. The
    // action may therefore have run once, but not twice, since a time-out leaves the timer
    // unarmed.
    for (int i = 0; i < 400; ++i) clock.Advance(100ms);
  });
  std::thread closing([&] {
    for (int i = 0; i < 50; ++i) {
      (void)checker.Status();
      (void)checker.FailureDelay();
    }
    checker.Close();
  });
  closing.join();
  advancing.join();
  // Counted after both joins, when the checker is closed: a later tick would return before asking
  // peer for its state.
  const size_t checks = peer.checks().size();
  clock.Advance(60s);
  EXPECT_EQ(peer.checks().size(), checks);
  EXPECT_LE(timeouts.size(), 1u);
}

// The frames of sendHealthCheck, read whole from the peer end.
class SendHealthCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitRpc(); }

  static rillet::decodedFrame readFrame(frametest::wire& w) { return frametest::readRequestFrame(w); }
};

TEST_F(SendHealthCheckTest, HeaderOnlyFramesFromEachSidesTable) {
  const struct {
    const char* name;
    bool server;
    int32_t type;
  } rows[] = {
      {"client health check", false, 1},
      {"client request", false, 5},
      {"server response", true, 6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    frametest::wire w = frametest::wirePair(side{row.server});
    // The counter is global to the process and may already have moved, so the difference is
    // compared; a client's frame must leave it unchanged.
    const int64_t sentBefore = rpcstats::GlobalValue(rpcstats::Global::ServerHealthChecksSent);
    w.c->sendHealthCheck(row.type);
    const rillet::decodedFrame f = readFrame(w);
    const auto& table = row.server ? preAllocatedResponseHeaders() : preAllocatedRequestHeaders();
    // The request type is the index into the table of the sending side, so the frame must equal
    // that entry byte for byte.
    EXPECT_EQ(f.header, table[static_cast<size_t>(row.type)].Bytes());
    EXPECT_EQ(f.payload, "");
    EXPECT_EQ(rpcstats::GlobalValue(rpcstats::Global::ServerHealthChecksSent) - sentBefore, row.server ? 1 : 0);
    w.c->close();
  }
}

TEST_F(SendHealthCheckTest, HealthStateIsTheWatchersTimes) {
  frametest::wire w = frametest::wirePair();
  const healthState st = w.c->healthCheckState();
  EXPECT_EQ(st.LastRead, w.c->rw->LastRead());
  EXPECT_EQ(st.LastWrite, w.c->rw->LastWrite());
  w.c->close();
}

TEST_F(SendHealthCheckTest, UnknownTypeEndsTheProcess) {
  // The statement below makes a connection; this style runs the test afresh in a child process
  // instead of going on in a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 11 is the first value above the valid types 0 to 10. The pair is made inside the statement, so
  // it exists in the dying child alone.
  EXPECT_DEATH(
      {
        frametest::wire w = frametest::wirePair();
        w.c->sendHealthCheck(11);
      },
      "rpc: unknown RPC request type for health check 11");
}

}  // namespace
}  // namespace rpc
