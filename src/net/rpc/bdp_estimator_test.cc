// The bandwidth-delay-product estimator: samples, growth and reductions, the
// ping interval and the target window with injected times, enabling on a
// connection from two threads, and BDP pings over a socket pair.
#include "net/rpc/bdp_estimator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log_init.h"
#include "core/random.h"
#include "net/rpc/conn.h"
#include "net/rpc/frame_test_support.h"
#include "net/rpc/frame_writer.h"
#include "net/rpc/preallocated_headers.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstats/connstatus.h"
#include "testing/rillet/frame_codec.h"

namespace rpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * 1024;
// Fifty years of 365 days after the epoch keeps injected times well before bdpFarFuture, the year
// 2100. That gap matters because the estimator compares real times with that marker, and some
// tests add a whole year to kT0.
const core::Time kT0 = core::Time{} + std::chrono::hours(24 * 365 * 50);

// One round trip: a ping started at `start`, `bytes` received, acknowledged
// `rtt` later.
struct roundTrip {
  core::Duration start;  // after kT0
  core::Duration rtt;
  uint64_t bytes;
};

// The order is fixed: startBdpEstimatePingAt resets the byte count, so bytes added before it would
// be lost, and completeBdpEstimatePingAt reads the count. The helper doesn't ask canSendNextPing,
// so a row may place its pings at any time, whatever interval the estimator has reached.
void ping(bdpEstimator& e, const roundTrip& r) {
  e.startBdpEstimatePingAt(kT0 + r.start);
  e.addIncomingBytes(r.bytes);
  e.completeBdpEstimatePingAt(kT0 + r.start + r.rtt);
}

// Each row puts the estimator in a given state, runs its round trips through ping and checks the
// state left after the last one. Together the rows take the branches of takeSample: growth, growth
// held by the ceiling, application-limited samples and lower-bandwidth samples.
TEST(BdpEstimatorTest, SamplesMoveTheEstimate) {
  struct Row {
    const char* name;
    uint64_t ceiling;
    uint64_t bdp;
    // Together with bdp this is the starting state, written straight into the public fields
    // because the constructor takes only a time and a ceiling.
    double bwEstimate;
    std::vector<roundTrip> pings;
    uint64_t wantBdp;
    double wantBw;  // compared exactly
    uint32_t wantDelay;
    // Lower-bandwidth samples still held in bwSamples at the end. Zero means they were cleared or
    // never kept.
    size_t wantSamples;
  };
  // Sample times are acknowledgement times, not start times. The three pings starting at 0, 2 and
  // 5 s are acknowledged at 0.125, 2.25 and 5.5 s, so the samples span 5.375 s and the estimate
  // shrinks; with the last start at 4 s they span 4.375 s and all three stay. Reduced estimates
  // are truncated: 1048576 x 0.67 is 702545.92, stored as 702545. In the interpolated row the
  // bandwidth moves 65536 / 139264, or 8/17, of the way from 1e6 to 2048000 B/s.
  const Row kRows[] = {
      {"ceiling 0: never grows", 0, 64 * kKiB, 0,
       {{milliseconds(0), milliseconds(10), 1 * kMiB}, {seconds(1), milliseconds(10), 2 * kMiB}},
       64 * kKiB, 0, 100 + 142 + 142, 0},
      // 200 KiB in 100 ms against 1e6 B/s: the target 128 KiB is below what
      // the round trip saw, so the bandwidth is interpolated.
      {"growth to the doubling", 1 * kMiB, 64 * kKiB, 1e6, {{milliseconds(0), milliseconds(100), 200 * kKiB}},
       128 * kKiB, 0x1.6c8b878787878p+20, 50, 0},
      {"growth to what the round trip saw", 1 * kMiB, 64 * kKiB, 1e6, {{milliseconds(0), milliseconds(100), 100 * kKiB}},
       100 * kKiB, 1024000, 50, 0},
      {"application-limited within 60 s", 1 * kMiB, 1 * kMiB, 1e7, {{seconds(59), milliseconds(10), 100 * kKiB}},
       1 * kMiB, 1e7, 242, 0},
      {"application-limited for more than 60 s", 1 * kMiB, 1 * kMiB, 1e7,
       {{seconds(61), milliseconds(10), 100 * kKiB}}, 702545, 1e7 * 0.67, 242, 0},
      // 80000 x 0.67 is below the floor: the rate becomes 65536 / 80000.
      {"application-limited near the floor", 1 * kMiB, 80000, 1e6, {{seconds(61), milliseconds(10), 1000}}, 65536,
       819200, 242, 0},
      // 750000 bytes (between 0.67 and 1 times the estimate) at 6e6, 3e6 and
      // 1.5e6 B/s against 1e7.
      {"three lower samples over more than 5 s", 1 * kMiB, 1 * kMiB, 1e7,
       {{seconds(0), milliseconds(125), 750000},
        {seconds(2), milliseconds(250), 750000},
        {seconds(5), milliseconds(500), 750000}},
       static_cast<uint64_t>(1 * kMiB * 0.6), 1e7 * 0.6, 100 + 3 * 142, 0},
      {"three lower samples within 5 s", 1 * kMiB, 1 * kMiB, 1e7,
       {{seconds(0), milliseconds(125), 750000},
        {seconds(2), milliseconds(250), 750000},
        {seconds(4), milliseconds(500), 750000}},
       1 * kMiB, 1e7, 100 + 3 * 142, 3},
      // The largest sample is a fifth of the estimate: the reduction stops at
      // half.
      {"lower samples reduce by at most half", 1 * kMiB, 1 * kMiB, 1e7,
       {{seconds(0), milliseconds(375), 750000},
        {seconds(2), milliseconds(500), 750000},
        {seconds(6), milliseconds(500), 750000}},
       512 * kKiB, 5e6, 100 + 3 * 142, 0},
      {"a sample at the bandwidth estimate clears the samples", 1 * kMiB, 1 * kMiB, 1e7,
       {{seconds(0), milliseconds(125), 750000}, {seconds(2), milliseconds(50), 750000}}, 1 * kMiB, 1e7,
       100 + 2 * 142, 0},
      {"no lower samples kept at the floor", 1 * kMiB, 64 * kKiB, 1e7,
       {{seconds(0), milliseconds(125), 50000}, {seconds(3), milliseconds(125), 50000},
        {seconds(6), milliseconds(125), 50000}},
       64 * kKiB, 1e7, 100 + 3 * 142, 0},
  };
  // Fixing the draw at 42 makes each back-off exactly 100 + 42 = 142 ms, which the wantDelay sums
  // are built from. Without it they would vary from run to run.
  auto fixed = core::RandomOp().ScopedReplace([] { return uint64_t{42}; });
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // A new estimator for each row starts its application-limited period at kT0, so the 59 s and
    // 61 s starts fall on either side of the 60 s limit.
    bdpEstimator e(kT0, row.ceiling);
    e.bdpEstimate = row.bdp;
    e.bwEstimate = row.bwEstimate;
    for (const roundTrip& r : row.pings) ping(e, r);
    EXPECT_EQ(e.bdpEstimate.load(), row.wantBdp);
    EXPECT_EQ(e.bwEstimate, row.wantBw);
    EXPECT_EQ(e.interPingDelayInMs, row.wantDelay);
    EXPECT_EQ(e.bwSamples.size(), row.wantSamples);
    const roundTrip& last = row.pings.back();
    EXPECT_EQ(e.pingStartTime, bdpFarFuture);
    // The pause counts from the acknowledgement, not from the start of the ping, and uses the
    // interval as already adapted by this sample.
    EXPECT_EQ(e.nextPingTime, kT0 + last.start + last.rtt + milliseconds(row.wantDelay));
  }
}

TEST(BdpEstimatorTest, FreshEstimator) {
  bdpEstimator e(kT0, 0);
  EXPECT_EQ(e.bdpEstimate.load(), 64 * kKiB);
  EXPECT_EQ(e.maxBdpEstimate.load(), 64 * kKiB);
  EXPECT_EQ(e.getTargetWindow(), 128 * kKiB);
  EXPECT_EQ(e.interPingDelayInMs, 100u);
  EXPECT_EQ(e.pingStartTime, bdpFarFuture);
  EXPECT_EQ(bdpFarFuture, std::chrono::sys_days{std::chrono::year{2100} / 1 / 1});
  // The comparison is strict: at nextPingTime itself no ping may go out, one nanosecond later it
  // may.
  EXPECT_FALSE(e.canSendNextPing(kT0));
  EXPECT_TRUE(e.canSendNextPing(kT0 + std::chrono::nanoseconds(1)));

  // These 500 bytes arrive with no ping outstanding and must not count towards the next round
  // trip.
  e.addIncomingBytes(500);
  e.startBdpEstimatePingAt(kT0 + seconds(1));
  EXPECT_EQ(e.TestOnlyGetAccumulatedBytes(), 0u);
  // Starting a ping moves nextPingTime to bdpFarFuture, so even a year later only an
  // acknowledgement can allow another one.
  EXPECT_FALSE(e.canSendNextPing(kT0 + std::chrono::hours(24 * 365)));
  e.addIncomingBytes(700);
  e.addIncomingBytes(300);
  EXPECT_EQ(e.TestOnlyGetAccumulatedBytes(), 1000u);
}

// The growing row has a ceiling far out of reach; with a ceiling of 0 the constructor raises it to
// 64 KiB, which the starting estimate already equals, so no sample counts as growth. Halving is
// integer division and stops once the delay is 10 or less: 100, 50, 25, 12, then 6, which is below
// the nominal minimum.
TEST(BdpEstimatorTest, PingDelayHalvesWhileGrowingAndBacksOffOtherwise) {
  struct Row {
    const char* name;
    uint64_t ceiling;
    uint64_t draw;
    int pings;
    std::vector<uint32_t> wantDelays;  // after each ping; the last repeats
  };
  const Row kRows[] = {
      {"growing", 1ull << 40, 42, 6, {50, 25, 12, 6}},
      {"not growing", 0, 42, 75, {242, 384, 526}},
      {"not growing, largest draw", 0, 99, 60, {299, 498}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    auto fixed = core::RandomOp().ScopedReplace([draw = row.draw] { return draw; });
    bdpEstimator e(kT0, row.ceiling);
    std::vector<uint32_t> delays;
    // The byte count is worked out anew from the current estimate on each pass. In the growing row
    // the estimate doubles every time, from 64 KiB to 4 MiB after six pings, and so stays under
    // the 20 MiB limit.
    for (int i = 0; i < row.pings; ++i) {
      // Four times the estimate in 10 ms: more bandwidth every time.
      ping(e, {seconds(i), milliseconds(10), 4 * e.bdpEstimate.load()});
      delays.push_back(e.interPingDelayInMs);
    }
    for (size_t i = 0; i < row.wantDelays.size(); ++i) EXPECT_EQ(delays[i], row.wantDelays[i]) << i;
    if (row.ceiling == 0) {
      // Climbs by 100 plus the draw and stops at the first value at or above
      // 10,000.
      const uint32_t step = 100 + static_cast<uint32_t>(row.draw);
      // Rounds the number of steps up. With a draw of 42 that is 70 steps of 142, ending at 10040;
      // with 99 it is 50 steps of 199, ending at 10050. The 75 and 60 pings of the rows go past
      // those counts, so the plateau is seen too.
      const uint32_t top = 100 + step * ((10000 - 100 + step - 1) / step);
      for (size_t i = 0; i < delays.size(); ++i) EXPECT_EQ(delays[i], std::min<uint32_t>(100 + step * (i + 1), top)) << i;
      EXPECT_EQ(delays.back(), top);
      // The limit is tested before the step is added, so the last step may carry the delay past
      // 10,000 ms.
      EXPECT_GE(top, 10000u);
    } else {
      EXPECT_EQ(delays.back(), 6u);
    }
  }
}

TEST(BdpEstimatorTest, TargetWindowAndCeiling) {
  struct Row {
    const char* name;
    uint64_t bdp;
    // Zero stands for no override, so the rows that set 0 get the computed window.
    uint64_t override;
    uint64_t want;
  };
  const Row kRows[] = {
      {"twice the estimate", 3 * kMiB, 0, 6 * kMiB},
      {"capped at 20 MiB", 15 * kMiB, 0, 20 * kMiB},
      {"estimate above the cap", 30 * kMiB, 0, 20 * kMiB},
      {"override", 30 * kMiB, 12345, 12345},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // A ceiling of 0 shows that the window follows the estimate alone: maxBdpEstimate gates growth
    // and plays no part in getTargetWindow.
    bdpEstimator e(kT0, 0);
    e.bdpEstimate = row.bdp;
    e.TestOnlySetBdpEstimate(row.override);
    EXPECT_EQ(e.getTargetWindow(), row.want);
  }

  bdpEstimator e(kT0, 1 * kMiB);
  e.updateMaxBdpEstimate(512 * kKiB);
  EXPECT_EQ(e.maxBdpEstimate.load(), 1 * kMiB);
  e.updateMaxBdpEstimate(2 * kMiB);
  EXPECT_EQ(e.maxBdpEstimate.load(), 2 * kMiB);
}

// The hook returns before any state is touched, so the ping stays outstanding: pingStartTime and
// the byte count remain, and nextPingTime stays at bdpFarFuture.
TEST(BdpEstimatorTest, InterceptedAcknowledgementChangesNothing) {
  bdpEstimator e(kT0, 1 * kMiB);
  auto acks = std::make_shared<core::BoundedQueue<bool>>(4);
  e.TestOnlyInterceptBdpPingAck(acks);
  e.startBdpEstimatePingAt(kT0 + seconds(1));
  e.addIncomingBytes(1 * kMiB);
  e.completeBdpEstimatePingAt(kT0 + seconds(2));

  EXPECT_EQ(acks->TryReceive(), std::optional<bool>(true));
  EXPECT_EQ(acks->TryReceive(), std::nullopt);
  EXPECT_EQ(e.pingStartTime, kT0 + seconds(1));
  EXPECT_EQ(e.nextPingTime, bdpFarFuture);
  EXPECT_EQ(e.TestOnlyGetAccumulatedBytes(), 1 * kMiB);
  EXPECT_EQ(e.bdpEstimate.load(), 64 * kKiB);
  EXPECT_EQ(e.bwEstimate, 0);
  EXPECT_EQ(e.interPingDelayInMs, 100u);
  EXPECT_EQ(e.applimitedSampleTime, kT0);
}

// Acknowledgements that carry no sample: one with no ping outstanding (a
// peer's, unasked) changes nothing; a round trip of no time or less (the
// clock stepped) ends the ping without a sample.
TEST(BdpEstimatorTest, AnswersWithoutASampleAreDropped) {
  bdpEstimator e(kT0, 1 * kMiB);
  e.addIncomingBytes(1 * kMiB);
  e.completeBdpEstimatePingAt(kT0 + seconds(1));
  EXPECT_EQ(e.pingStartTime, bdpFarFuture);
  // This is the check that shows the early return. Had the unasked answer been processed, the
  // negative round trip would still give no sample, but nextPingTime would move to 100 ms after
  // the answer.
  EXPECT_EQ(e.nextPingTime, kT0);
  EXPECT_EQ(e.bdpEstimate.load(), 64 * kKiB);
  EXPECT_EQ(e.bwEstimate, 0);
  EXPECT_EQ(e.interPingDelayInMs, 100u);
  EXPECT_EQ(e.applimitedSampleTime, kT0);

  for (const core::Duration rtt : {core::Duration::zero(), -core::Duration(seconds(1))}) {
    // Built on nextPingTime because the previous pass moved it, so each ping starts at a time when
    // canSendNextPing would allow it.
    const core::Time start = e.nextPingTime + seconds(1);
    e.startBdpEstimatePingAt(start);
    e.addIncomingBytes(1 * kMiB);
    e.completeBdpEstimatePingAt(start + rtt);
    EXPECT_EQ(e.pingStartTime, bdpFarFuture);
    // For the round trip of -1 s the next time lies 900 ms before the start, since it is reckoned
    // from the acknowledgement's clock reading. The interval stays at 100 because adaptPingDelay
    // isn't called without a sample.
    EXPECT_EQ(e.nextPingTime, start + rtt + milliseconds(100));
    EXPECT_EQ(e.bdpEstimate.load(), 64 * kKiB);
    EXPECT_EQ(e.bwEstimate, 0);
    EXPECT_EQ(e.interPingDelayInMs, 100u);
    EXPECT_EQ(e.applimitedSampleTime, kT0);
  }
}

class BdpConnTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { InitRpc(); }

  // Declared before clock_, whose function reads it, so it is built first and destroyed last. It
  // is atomic so that tasks other than the test's may read the clock while the test sets it.
  std::atomic<core::Time> now_{kT0};
  core::Replaceable<core::Time()>::Scoped clock_ = core::NowOp().ScopedReplace([this] { return now_.load(); });
};

TEST_F(BdpConnTest, EnableTwiceRaisesTheCeiling) {
  frametest::wire w = frametest::wirePair();
  EXPECT_FALSE(w.c->bdpEstimatorEnabled.load());
  w.c->enableBdpEstimator(0);
  ASSERT_TRUE(w.c->bdpEstimatorEnabled.load());
  bdpEstimator* first = w.c->bdpEstimator.get();
  EXPECT_EQ(first->maxBdpEstimate.load(), 64 * kKiB);
  EXPECT_EQ(first->nextPingTime, kT0);
  EXPECT_EQ(first->applimitedSampleTime, kT0);
  EXPECT_EQ(w.c->getTargetFlowControlWindow(), 128 * kKiB);

  // With the clock moved on, an estimator wrongly created a second time would show a nextPingTime
  // of kT0 + 5 s instead of kT0.
  now_ = kT0 + seconds(5);
  w.c->enableBdpEstimator(1 * kMiB);
  w.c->enableBdpEstimator(256 * kKiB);
  EXPECT_EQ(w.c->bdpEstimator.get(), first);
  EXPECT_EQ(first->maxBdpEstimate.load(), 1 * kMiB);
  EXPECT_EQ(first->nextPingTime, kT0);
  w.c->close();
}

// The second thread uses bdpEstimator without the connection's lock, relying on enableBdpEstimator
// setting the flag only after the pointer is in place. Repeating the race 20 times gives different
// interleavings a chance to occur.
TEST_F(BdpConnTest, ConcurrentReaderSeesAWholeEstimator) {
  for (int round = 0; round < 20; ++round) {
    frametest::wire w = frametest::wirePair();
    std::thread stream([&] {
      while (!w.c->bdpEstimatorEnabled.load()) std::this_thread::yield();
      EXPECT_EQ(w.c->getTargetFlowControlWindow(), 128 * kKiB);
      EXPECT_EQ(w.c->bdpEstimator->maxBdpEstimate.load(), 1 * kMiB);
    });
    w.c->enableBdpEstimator(1 * kMiB);
    // The thread holds w by reference, so it must end before the connection is closed and w goes
    // out of scope.
    stream.join();
    w.c->close();
  }
}

TEST(BdpConnDeathTest, TargetWindowWithoutEstimationIsFatal) {
  logging::InitLog();
  conn c;
  // EXPECT_DEATH runs the call in a child process and matches the pattern against its standard
  // error, so the test process survives. The pattern is a regular expression, hence the escaped
  // full stop.
  EXPECT_DEATH((void)c.getTargetFlowControlWindow(), "getTargetFlowControlWindow called before enableBdpEstimator\\.");
}

// Reads one whole frame from the peer end.
std::string readPingFrame(frametest::wire& w) {
  // The preamble comes first because its first two little-endian 32-bit words, h and d, tell how
  // many bytes follow it.
  std::string frame = w.read(preambleSize);
  const uint32_t h = frametest::le32(frame.substr(0, 4));
  const uint32_t d = frametest::le32(frame.substr(4, 4));
  return frame + w.read(h + d);
}

TEST_F(BdpConnTest, PingFrames) {
  struct Row {
    bool server;
    bool ack;
    RPC_Request::TYPE type;
    // The counter depends on the side alone: pings and their acknowledgements add to the same one.
    rpcstats::Global counter;
  };
  const Row kRows[] = {
      {false, false, RPC_Request::BDP_PING, rpcstats::ClientBdpPings},
      {false, true, RPC_Request::BDP_PING_ACK, rpcstats::ClientBdpPings},
      {true, false, RPC_Request::BDP_PING, rpcstats::ServerBdpPings},
      {true, true, RPC_Request::BDP_PING_ACK, rpcstats::ServerBdpPings},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(core::Sprintf("server %t ack %t", row.server, row.ack));
    frametest::wire w = frametest::wirePair(side{.server = row.server});
    // The counters belong to the process and keep what earlier rows and tests added, so only the
    // difference is checked.
    const int64_t before = rpcstats::GlobalValue(row.counter);
    w.c->sendBdpPingMessage(row.ack);
    const std::string frame = readPingFrame(w);
    EXPECT_EQ(rpcstats::GlobalValue(row.counter), before + 1);

    rillet::testSecurity sec;
    core::Result<rillet::decodedFrame> f =
        row.server ? rillet::decodeFrame(frame, RPC_Response(), sec) : rillet::decodeFrame(frame, RPC_Request(), sec);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    const auto& table = row.server ? preAllocatedResponseHeaders() : preAllocatedRequestHeaders();
    EXPECT_EQ(f->header, table[row.type].Raw);
    EXPECT_EQ(f->d, 0u);
    w.c->close();
  }
}

TEST_F(BdpConnTest, OnePingOutstandingAtATime) {
  frametest::wire w = frametest::wirePair();
  w.c->enableBdpEstimator(1 * kMiB);
  bdpEstimator& e = *w.c->bdpEstimator;
  const int64_t before = rpcstats::GlobalValue(rpcstats::ClientBdpPings);

  // Not after the next ping's time yet.
  w.c->maybeSendBdpPingMessage();
  // No task has been assigned yet, so joinable tells whether maybeSendBdpPingMessage started one.
  EXPECT_FALSE(e.pingTask.joinable());

  now_ = kT0 + milliseconds(1);
  e.addIncomingBytes(4096);
  w.c->maybeSendBdpPingMessage();
  EXPECT_EQ(e.pingStartTime, kT0 + milliseconds(1));
  EXPECT_EQ(e.nextPingTime, bdpFarFuture);
  EXPECT_EQ(e.TestOnlyGetAccumulatedBytes(), 0u);
  const std::string frame = readPingFrame(w);
  ASSERT_TRUE(e.pingTask.joinable());
  // Joining by hand serves two checks. The counter is raised inside the task, so it is settled
  // afterwards, and pingTask is no longer joinable, so a later joinable task could only be a
  // second ping.
  e.pingTask.join();
  EXPECT_EQ(rpcstats::GlobalValue(rpcstats::ClientBdpPings), before + 1);

  RPC_Request header;
  rillet::testSecurity sec;
  core::Result<rillet::decodedFrame> f = rillet::decodeFrame(frame, RPC_Request(), sec);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  ASSERT_TRUE(header.ParseFromString(f->header));
  EXPECT_EQ(header.type(), RPC_Request::BDP_PING);
  EXPECT_EQ(f->header, preAllocatedRequestHeaders()[RPC_Request::BDP_PING].Raw);

  // Outstanding: no second ping, however late.
  now_ = kT0 + seconds(30);
  w.c->maybeSendBdpPingMessage();
  EXPECT_FALSE(e.pingTask.joinable());
  EXPECT_EQ(w.pending(), 0u);
  EXPECT_EQ(rpcstats::GlobalValue(rpcstats::ClientBdpPings), before + 1);

  // The acknowledgement opens the next ping's time.
  e.completeBdpEstimatePingAt(kT0 + seconds(30));
  EXPECT_FALSE(e.canSendNextPing(kT0 + seconds(30)));
  EXPECT_TRUE(e.canSendNextPing(kT0 + seconds(30) + milliseconds(e.interPingDelayInMs) + milliseconds(1)));
  w.c->close();
}

// A peer that pings without reading: once the socket is full, answers wait
// unwritten only up to the bound and the rest are dropped.
TEST_F(BdpConnTest, AnswersToAPeerThatNeverReadsAreBounded) {
  frametest::wire w = frametest::wirePair({}, 4096);
  // Both calls run on the test's own thread, so reaching the end of the loop also shows that an
  // answer never waits for the peer to read.
  for (int i = 0; i < 5000; ++i) {
    w.c->sendBdpPingMessage(true);
    w.c->sendHealthCheck(RPC_Request::HEALTH_CHECK_RESPONSE);
  }
  // Both kinds of answer share one bound. Equality, not just an upper limit, shows that the 10,000
  // answers did fill the backlog and that it stopped there.
  EXPECT_EQ(w.c->writerList.unawaited(), kMaxUnwrittenAnswers);
  EXPECT_LE(w.c->writerList.ticketsForTest(), kMaxUnwrittenAnswers + 1);
  w.peer->Close();
  w.c->close();
}

}  // namespace
}  // namespace rpc
