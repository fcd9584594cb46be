// The host congestion monitor over counter files written by the test, with
// ticks from the fake clock; the format choice it gates; and its start-up.
#include "net/rpc/congestion_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "core/fake_clock.h"
#include "core/temp_dir.h"
#include "net/rpc/core_flags.h"
#include "net/rpc/payload_compression.h"
#include "net/rpc/rpc_init.h"

namespace rpc {
namespace {

// Every ticking monitor made here uses this interval, so advancing the clock by one kTick gives
// one further check.
constexpr core::Duration kTick = std::chrono::seconds(60);

// The two duplicate counters stay apart here, although transmitCounters holds their sum, so that a
// test can show that both are added.
struct reading {
  int64_t sent = 0, retx = 0, synRetx = 0, dsackRecv = 0, dsackOfoRecv = 0;
};

// The reader takes lines in pairs, names above values, and matches them by position, the leading
// "Tcp:" included. The columns around RetransSegs are there to be skipped.
std::string snmpText(const reading& r) {
  return "Ip: Forwarding DefaultTTL\nIp: 1 64\nTcp: RtoAlgorithm RtoMin RetransSegs InErrs\nTcp: 1 200 " +
         std::to_string(r.retx) + " 0\n";
}
// The other four counters, again among names that the reader must pass over. The IpExt pair holds
// none of them.
std::string netstatText(const reading& r) {
  return "TcpExt: SyncookiesSent TCPSynRetrans TCPDSACKRecv TCPDSACKOfoRecv TCPOrigDataSent\nTcpExt: 0 " +
         std::to_string(r.synRetx) + " " + std::to_string(r.dsackRecv) + " " + std::to_string(r.dsackOfoRecv) + " " +
         std::to_string(r.sent) + "\nIpExt: InNoRoutes\nIpExt: 0\n";
}

class CongestionMonitorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitRpc(); }
  // Flags belong to the whole process, so the values that the tables change are put back before
  // the next test. Set returns an error, which is false on success.
  void TearDown() override {
    EXPECT_FALSE(flag::Set("rpc_compress_congestion_threshold", "0.025"));
    EXPECT_FALSE(flag::Set("rpc_compress_only_when_congested", "true"));
  }

  // The stream is a temporary: it is flushed and closed at the end of the statement, so a check
  // that follows reads the whole text.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_.File(name)) << text; }
  void write(const reading& r, const std::string& tag = "") {
    write("snmp" + tag, snmpText(r));
    write("netstat" + tag, netstatText(r));
  }
  // A monitor (ticking every minute) fed the readings one per tick, from
  // files of its own.
  std::unique_ptr<HostCongestionMonitor> feed(uint8_t window, const std::vector<reading>& readings,
                                              const std::string& tag = "") {
    // The first reading must be on disk before the monitor exists, because making the monitor
    // checks at once and takes it as the baseline.
    write(readings.at(0), tag);
    auto m = makeHostCongestionMonitor(window, dir_.File("snmp" + tag), dir_.File("netstat" + tag), kTick);
    for (size_t i = 1; i < readings.size(); ++i) {
      // Each reading is written before its tick, since the tick's check reads whatever the files
      // hold at that moment.
      write(readings[i], tag);
      clock_.Advance(kTick);
    }
    return m;
  }

  core::FakeClock clock_;
  core::TempDir dir_;
};

// Rates are compared exactly, so the expected values for window 10 are spelled out in the order
// the monitor computes them: rate - rate / w + loss / w. A 30 % loss moves a zero rate to 0.03,
// above the threshold of 0.025; 20 % gives only 0.02. In the case with SYN retransmits and
// duplicates, 12 - (4 + 4 + 3) leaves 1 lost segment, and 1 / (1 + 90) is the expected rate.
TEST_F(CongestionMonitorTest, StateAndRateTable) {
  const reading zero;
  const struct {
    const char* name;
    uint8_t window;
    const char* threshold;
    std::vector<reading> readings;
    uint32_t state;
    double rate;
  } kCases[] = {
      {"first reading is the baseline", 1, "0.025", {zero}, invalidState, 0},
      {"window 1, 3 % loss", 1, "0.025", {zero, {.sent = 97, .retx = 3}}, congestedState, 0.03},
      {"window 1, 1 % loss", 1, "0.025", {zero, {.sent = 99, .retx = 1}}, uncongestedState, 0.01},
      {"window 10, 30 % delta", 10, "0.025", {zero, {.sent = 70, .retx = 30}}, congestedState,
       0.0 - 0.0 / 10 + 0.3 / 10},
      {"window 10, 20 % delta", 10, "0.025", {zero, {.sent = 80, .retx = 20}}, uncongestedState,
       0.0 - 0.0 / 10 + 0.2 / 10},
      {"window 10, two readings", 10, "0.025", {zero, {.sent = 70, .retx = 30}, {.sent = 140, .retx = 60}},
       congestedState, 0.03 - 0.03 / 10 + 0.3 / 10},
      {"window 0 counts as 1", static_cast<uint8_t>(256 & 0xFF), "0.025", {zero, {.sent = 97, .retx = 3}},
       congestedState, 0.03},
      {"counter going down", 1, "0.025", {{.sent = 500, .retx = 5}, {.sent = 100, .retx = 1}}, invalidState, 0},
      {"going down becomes the baseline", 1, "0.025",
       {{.sent = 500, .retx = 5}, {.sent = 100, .retx = 1}, {.sent = 197, .retx = 4}}, congestedState, 0.03},
      {"syn retransmits and duplicates are no loss", 1, "0.025",
       {zero, {.sent = 90, .retx = 12, .synRetx = 4, .dsackRecv = 4, .dsackOfoRecv = 3}}, uncongestedState,
       1.0 / 91},
      {"retx below synRetx + dsacks", 1, "0.025", {zero, {.sent = 90, .retx = 2, .synRetx = 2, .dsackRecv = 1}},
       uncongestedState, 0},
      {"nothing sent", 1, "0.025", {zero, zero}, uncongestedState, 0},
      {"threshold 0 is always congested", 1, "0", {zero, zero}, congestedState, 0},
  };
  for (const auto& c : kCases) {
    // The threshold is read during each check, so it has to be set before the readings are fed.
    ASSERT_FALSE(flag::Set("rpc_compress_congestion_threshold", c.threshold));
    auto m = feed(c.window, c.readings);
    EXPECT_EQ(m->state(), c.state) << c.name;
    EXPECT_EQ(m->rate(), c.rate) << c.name;
    // The invalid state counts as congested too; only the error tells the two apart.
    EXPECT_EQ(m->IsCongested().congested, c.state != uncongestedState) << c.name;
    EXPECT_EQ(m->IsCongested().err.ok(), c.state != invalidState) << c.name;
  }
}

TEST_F(CongestionMonitorTest, UnreadableCountersTable) {
  const std::string snmp = dir_.File("snmp");
  const std::string netstat = dir_.File("netstat");
  // All counters are present and zero here, so each failure in the table comes from the snmp text.
  const std::string goodNetstat = netstatText({});
  // Found names are listed in sorted order because they are kept in a set. The negative counter is
  // reported with the same message as a missing one, though all five names are listed as found.
  const struct {
    const char* name;
    std::string snmp;  // empty: no file
    std::string netstat;
    std::string err;
  } kCases[] = {
      {"missing file", "", goodNetstat, "open " + snmp + ": no such file or directory"},
      {"a name missing", "Tcp: RtoAlgorithm\nTcp: 1\n", goodNetstat,
       "Missing metrics in (" + snmp + ", " + netstat +
           "), found: {\"TCPDSACKOfoRecv\", \"TCPDSACKRecv\", \"TCPOrigDataSent\", \"TCPSynRetrans\"}"},
      {"values line of one field", "Tcp: RtoAlgorithm RetransSegs\nTcp:\n", goodNetstat, "no plendor data"},
      {"field counts differ", "Tcp: RtoAlgorithm RetransSegs InErrs\nTcp: 1 2\n", goodNetstat,
       "Inconsistent metrics in " + snmp},
      {"non-numeric value", "Tcp: RetransSegs\nTcp: x\n", goodNetstat,
       "failed to parse RetransSegs: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"negative counter", snmpText({.retx = -1}), goodNetstat,
       "Missing metrics in (" + snmp + ", " + netstat +
           "), found: {\"RetransSegs\", \"TCPDSACKOfoRecv\", \"TCPDSACKRecv\", \"TCPOrigDataSent\", "
           "\"TCPSynRetrans\"}"},
  };
  for (const auto& c : kCases) {
    // Without this, the file of an earlier case or test would still be there for the case that
    // wants none.
    std::remove(snmp.c_str());
    if (!c.snmp.empty()) write("snmp", c.snmp);
    write("netstat", c.netstat);
    core::Result<transmitCounters> r = readCounters(snmp, netstat);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
    auto m = makeHostCongestionMonitor(1, snmp, netstat, kTick);
    EXPECT_EQ(m->state(), invalidState) << c.name;
  }

  // Every counter has a different value, so mixed-up fields would show. The two duplicate counters
  // add up to 2 + 4 = 6.
  write(reading{.sent = 7, .retx = 3, .synRetx = 1, .dsackRecv = 2, .dsackOfoRecv = 4});
  core::Result<transmitCounters> r = readCounters(snmp, netstat);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->sent, 7);
  EXPECT_EQ(r->retx, 3);
  EXPECT_EQ(r->synRetx, 1);
  EXPECT_EQ(r->dsacks, 6);
}

// A failed reading keeps the last good one as the baseline.
TEST_F(CongestionMonitorTest, FailedReadingKeepsTheBaseline) {
  auto m = feed(1, {{}});
  write("snmp", "Tcp: RetransSegs\nTcp: x\n");
  clock_.Advance(kTick);
  EXPECT_EQ(m->state(), invalidState);
  // Measured against the zeros read first, this is 3 lost of 100. Had the failed check dropped
  // that baseline, this reading would only become a new one and the state would stay invalid.
  write(reading{.sent = 97, .retx = 3});
  clock_.Advance(kTick);
  EXPECT_EQ(m->state(), congestedState);
  EXPECT_EQ(m->rate(), 0.03);
}

TEST_F(CongestionMonitorTest, WithoutATickSourceOnlyTheFirstReading) {
  // Only this test's files count: the process's own monitor, made by the
  // RPC core's init, may tick on its timer task while this test runs.
  std::atomic<int> reads = 0;
  const std::string prefix = dir_.File("");
  // The replacement calls real() to reach the actual reader; going through the op itself would
  // call the replacement again.
  auto counting = internal::counterFileReadOp().ScopedReplace([&](std::string_view path) {
    if (path.starts_with(prefix)) ++reads;
    return internal::counterFileReadOp().real()(path);
  });
  write(reading{});
  auto m = makeHostCongestionMonitor(1, dir_.File("snmp"), dir_.File("netstat"), std::nullopt);
  write(reading{.sent = 97, .retx = 3});
  clock_.Advance(kTick * 10);
  // One check reads two files, and ten ticks later there is still no second check. With a single
  // reading there is no difference to judge, so the state stays invalid.
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(m->state(), invalidState);

  auto ticking = makeHostCongestionMonitor(1, dir_.File("snmp"), dir_.File("netstat"), kTick);
  clock_.Advance(kTick * 3);
  // The first monitor accounts for 2 reads. The second checks once when made and once in each of
  // three ticks, with 2 reads each time.
  EXPECT_EQ(reads, 2 + 2 * 4);
}

TEST_F(CongestionMonitorTest, FormatChoiceTable) {
  const reading zero;
  // All monitors share the clock, so each needs its own files, and the order matters. Feeding the
  // congested one also ticks this one, whose unchanged files then give a loss of 0 and leave it
  // uncongested. The same extra tick would turn the other two uncongested, so nothing may advance
  // the clock after the congested one is fed; the invalid one has a single reading and needs no
  // tick.
  auto uncongested = feed(1, {zero, {.sent = 99, .retx = 1}}, "-uncongested");
  auto congested = feed(1, {zero, {.sent = 97, .retx = 3}}, "-congested");
  auto invalid = feed(1, {zero}, "-invalid");
  ASSERT_EQ(uncongested->state(), uncongestedState);
  ASSERT_EQ(congested->state(), congestedState);
  ASSERT_EQ(invalid->state(), invalidState);
  using namespace rpctypes;
  // The maximum caps the request: Zstd becomes Brotli at 3 and Brisko at 2 or 1. Kruffle becomes
  // Brisko even at 4. With the gate off, an uncongested host compresses as well.
  const struct {
    const char* gate;
    const HostCongestionMonitor* monitor;
    PayloadFormat requested;
    int32_t max;
    PayloadFormat want;
  } kCases[] = {
      {"true", congested.get(), ZstdCompressed, 4, ZstdCompressed},
      {"true", invalid.get(), ZstdCompressed, 4, ZstdCompressed},
      {"true", invalid.get(), BrotliCompressed, 4, BrotliCompressed},
      {"true", congested.get(), ZstdCompressed, 3, BrotliCompressed},
      {"true", congested.get(), KruffleCompressed, 4, BriskoCompressed},
      {"true", congested.get(), ZstdCompressed, 2, BriskoCompressed},
      {"true", congested.get(), BrotliCompressed, 2, BriskoCompressed},
      {"true", congested.get(), BriskoCompressed, 4, BriskoCompressed},
      {"true", congested.get(), ZstdCompressed, 1, BriskoCompressed},
      {"true", congested.get(), Uncompressed, 4, Uncompressed},
      {"false", uncongested.get(), ZstdCompressed, 4, ZstdCompressed},
      {"false", uncongested.get(), KruffleCompressed, 4, BriskoCompressed},
  };
  for (const auto& c : kCases) {
    ASSERT_FALSE(flag::Set("rpc_compress_only_when_congested", c.gate));
    EXPECT_EQ(adjustFormat(c.requested, c.max, *c.monitor), c.want)
        << c.gate << " " << c.monitor->state() << " " << c.requested << " " << c.max;
  }
  ASSERT_FALSE(flag::Set("rpc_compress_only_when_congested", "true"));
  // With the gate on, an uncongested host sends every format uncompressed, even when the maximum
  // would allow it.
  for (PayloadFormat f : {Uncompressed, BriskoCompressed, KruffleCompressed, BrotliCompressed, ZstdCompressed}) {
    EXPECT_EQ(adjustFormat(f, 4, *uncongested), Uncompressed) << f;
  }
}

// Frame writers read the state while checks change it.
TEST_F(CongestionMonitorTest, ConcurrentReadersOfTheState) {
  auto m = feed(1, {{}});
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  std::atomic<int> compressed{0};
  for (int i = 0; i < 4; ++i) {
    // The threads hold references to the monitor and the counters, so they are joined before the
    // test ends. How often they see a compressed format depends on scheduling, so that count is
    // not checked.
    writers.emplace_back([&] {
      while (!stop.load()) {
        if (adjustFormat(rpctypes::ZstdCompressed, 4, *m) != rpctypes::Uncompressed) compressed.fetch_add(1);
      }
    });
  }
  for (int i = 1; i <= 50; ++i) {
    // Each step sends 100 more segments, while the retransmissions run 5, 5, 10, 10, 15 and so on.
    // The loss thus alternates between 5 / 105, about 0.048, and 0, which flips the state on every
    // tick. No counter falls, so the state never becomes invalid again.
    write(reading{.sent = 100 * i, .retx = (i % 2) * 5 + 5 * (i / 2)});
    clock_.Advance(kTick);
  }
  stop.store(true);
  for (std::thread& t : writers) t.join();
  EXPECT_NE(m->state(), invalidState);
}

// Start-up in a fresh process reads each kernel file once, and an interval
// given on the command line later changes nothing: the monitor still checks
// every minute, counted from the start of its ticker, which waits for the end
// of the start-up hooks. Exits 0 when all of that holds.
void startUpReadsOnceAndKeepsItsInterval() {
  // The connection monitor's purge task would move the fake clock with its
  // waits.
  ::setenv("VELMOR_ENABLE_PORTMAPZ", "0", 1);
  core::FakeClock clock;
  std::map<std::string, int> reads;
  // This must be in place before InitRpc, which takes the first reading. Every answer holds zeros,
  // so no real kernel counter affects the result.
  auto counting = internal::counterFileReadOp().ScopedReplace([&](std::string_view path) {
    ++reads[std::string(path)];
    return core::Result<std::string>(path == "/proc/net/snmp" ? snmpText({}) : netstatText({}));
  });
  InitRpc();
  // Results are gathered in a flag because this runs in a death test's child process, where a
  // failed EXPECT would not reach the parent; only the exit code does.
  bool ok = reads == std::map<std::string, int>{{"/proc/net/netstat", 1}, {"/proc/net/snmp", 1}};
  ok = ok && DefaultCongestionMonitor().state() == invalidState;
  const char* argv[] = {"prendix", "--rpc_compress_congestion_monitoring_interval=0"};
  flag::Parse(2, argv);
  // Confirms that the command line really changed the flag; otherwise the checks below would prove
  // nothing about the interval kept from start-up.
  ok = ok && Flags().rpc_compress_congestion_monitoring_interval == core::Duration::zero();
  // No ticker before the hooks have run (a run ending in one starts none).
  clock.Advance(std::chrono::minutes(2));
  ok = ok && reads["/proc/net/snmp"] == 1 && !internal::DefaultCongestionTickerStarted();
  internal::startDefaultCongestionTicker();  // as the start-up library does after the hooks
  internal::startDefaultCongestionTicker();  // a second start changes nothing
  ok = ok && internal::DefaultCongestionTickerStarted();
  // The two minutes that passed before the ticker started must not count, so the next reading is
  // due a full 60 seconds from here: none at 59, one at 60.
  clock.Advance(std::chrono::seconds(59));
  ok = ok && reads["/proc/net/snmp"] == 1;
  clock.Advance(std::chrono::seconds(1));
  // The second reading equals the first, so the loss is 0 and the state goes from invalid to
  // uncongested.
  ok = ok && reads["/proc/net/snmp"] == 2 && DefaultCongestionMonitor().state() == uncongestedState;
  clock.Advance(std::chrono::seconds(60));
  ok = ok && reads["/proc/net/snmp"] == 3;
  // Leaves at once, without running destructors or exit handlers while background tasks may still
  // be running.
  std::_Exit(ok ? 0 : 1);
}

// A plain TEST, because the fixture's suite set-up calls InitRpc, which would take the first
// reading before the replacement is in place.
TEST(CongestionMonitorDeathTest, StartUpReadsOnceAndKeepsItsInterval) {
  // This style starts the test binary afresh for the child instead of only forking, so the child
  // does not inherit a process in which earlier tests have already run InitRpc.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startUpReadsOnceAndKeepsItsInterval(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rpc
