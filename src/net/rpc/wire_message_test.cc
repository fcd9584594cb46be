// Frame records and the buffer pools: size classes, pooling and dropping,
// record reuse, verbose lines, debug text, and many threads at once.
#include "net/rpc/wire_message.h"

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "base/log/captured_messages.h"
#include "base/log/log_init.h"
#include "base/log/verbosity.h"

namespace rpc {
namespace {

using ::testing::MatchesRegex;

// Exercises the pools through their public calls and uses the test seams to count, plant and drain
// idle entries. The pools are process-wide, so the fixture empties them around each test and the
// expected counts start from zero. Reuse is shown by comparing addresses before and after a trip
// through a pool, and log output is checked through captured records. The last test runs the same
// calls from many threads and inspects the pools once all have finished.
constexpr size_t MiB = size_t{1} << 20;

class WireMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::InitLog();
    // Idle buffers and records left by code that ran earlier in the process would otherwise upset
    // the exact counts.
    internal::drainPoolsForTest();
  }
  void TearDown() override { internal::drainPoolsForTest(); }
};

TEST_F(WireMessageTest, BufallocGivesTheClassCapacityOrAnExactBuffer) {
  const struct {
    size_t n;
    int wantClass;
    size_t wantCapacity;
  } cases[] = {
      {0, 0, 0},                       // empty, unpooled
      {1, 0, 1024},
      {1024, 0, 1024},
      {1025, 1, 2048},
      {3000, 2, 4096},
      {(size_t{1} << 22) + 1, 13, 8 * MiB},
      {8 * MiB, 13, 8 * MiB},
      {8 * MiB + 1, 14, 8 * MiB + 1},  // too large to pool: exact
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    // For 4 MiB + 1, n - 1 is 1 << 22, which takes 23 bits and gives class 13; 8 MiB + 1 takes 24
    // bits and gives 14, one past the last class.
    EXPECT_EQ(sizeClass(c.n), c.wantClass);
    buffer b = bufalloc(c.n);
    EXPECT_TRUE(b.present());
    EXPECT_EQ(b.size(), c.n);
    EXPECT_EQ(b.capacity(), c.wantCapacity);
    buffree(b);
    EXPECT_FALSE(b.present());
  }
  // Only the class-sized buffers came back to their lists.
  EXPECT_EQ(internal::pooledBuffersForTest(0), 1u);  // one at a time: the same buffer each time
  EXPECT_EQ(internal::pooledBuffersForTest(1), 1u);
  EXPECT_EQ(internal::pooledBuffersForTest(2), 1u);
  // Two rows fall in class 13, whose list keeps a single buffer; the second row takes the one the
  // first gave back.
  EXPECT_EQ(internal::pooledBuffersForTest(13), 1u);
}

TEST_F(WireMessageTest, BuffreePoolsOnlyBuffersOfAClassSize) {
  const struct {
    size_t capacity;
    int pooledIn;  // -1: dropped
  } cases[] = {
      {1500, -1},      // not a power of two (grown by appending)
      {512, -1},       // below the smallest class
      {16 * MiB, -1},  // above the largest class
      {4096, 2},
      {8 * MiB, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    internal::drainPoolsForTest();
    // The length of 10 is the same in each row, since only the capacity decides where a buffer
    // goes.
    buffer b = buffer::make(10, c.capacity);
    buffree(b);
    EXPECT_FALSE(b.present());
    // Looks at every class, so a buffer filed in the wrong one fails as well as a missing one.
    for (int k = 0; k < numBufSizes; ++k) {
      EXPECT_EQ(internal::pooledBuffersForTest(k), k == c.pooledIn ? 1u : 0u) << "class " << k;
    }
  }

  // The next allocation of the class takes the pooled buffer, cut to length.
  internal::drainPoolsForTest();
  buffer b = buffer::make(4096, 4096);
  // Kept only to compare addresses; the storage belongs to the pool after buffree.
  const uint8_t* storage = b.data();
  buffree(b);
  // 3000 bytes fall in class 2, whose capacity is the 4096 just given back.
  buffer again = bufalloc(3000);
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again.size(), 3000u);
  EXPECT_EQ(again.capacity(), 4096u);
  EXPECT_EQ(internal::pooledBuffersForTest(2), 0u);

  // An absent buffer is nothing to free.
  buffer absent;
  buffree(absent);
  EXPECT_FALSE(absent.present());
}

TEST_F(WireMessageTest, AFreeListKeepsNoMoreThanItsLimit) {
  EXPECT_EQ(bufClassLimit(0), 64u);
  EXPECT_EQ(bufClassLimit(7), 64u);   // 128 KiB: 64 of them are 8 MiB
  EXPECT_EQ(bufClassLimit(8), 32u);   // 256 KiB
  EXPECT_EQ(bufClassLimit(13), 1u);   // 8 MiB
  std::vector<buffer> held;
  // 200 KiB needs 18 bits, so it falls in class 8. Holding all 37 buffers at once keeps them from
  // being reused for one another.
  for (size_t i = 0; i < bufClassLimit(8) + 5; ++i) held.push_back(bufalloc(200 * 1024));
  for (buffer& b : held) buffree(b);
  // Of the 37 buffers given back, 32 are kept and 5 dropped.
  EXPECT_EQ(internal::pooledBuffersForTest(8), bufClassLimit(8));
}

TEST_F(WireMessageTest, AWrongCapacityInAFreeListIsABugAndGivesAFreshBuffer) {
  logging::CapturedMessages& errors = logging::CaptureRecordsOf(logging::Severity::kError);
  // Throws away errors captured earlier, so the comparison below sees this test's line alone.
  errors.Take();
  // Planted directly, because buffree would refuse a capacity of 1000.
  internal::plantBufferForTest(2, buffer::make(0, 1000));
  buffer b = bufalloc(3000);
  EXPECT_EQ(b.size(), 3000u);
  EXPECT_EQ(b.capacity(), 4096u);
  EXPECT_EQ(errors.Take(), std::vector<std::string>{"BUG: found buf size 1000 in buffer cache for size 4096"});
  // The undersized buffer has left the list and its replacement is still held by b, so nothing is
  // idle.
  EXPECT_EQ(internal::pooledBuffersForTest(2), 0u);
}

TEST_F(WireMessageTest, MsgfreeClearsTheVariableAndTheRecordComesBackZeroed) {
  messagePtr none;
  msgfree(none);  // nothing to do
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(internal::pooledMessagesForTest(), 0u);

  messagePtr m = msgalloc(10);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->buf.size(), 10u);
  EXPECT_EQ(m->buf.capacity(), 1024u);
  // Remembered to recognise the record when the pool hands it out again.
  message* record = m.get();
  // 5000 bytes need 13 bits, so this buffer goes to class 3, apart from the class 0 buffer in buf.
  m->zbuf = bufalloc(5000);
  m->hdr = byteView::of(m->buf, 0, 4);
  m->pay = byteView::of(m->buf, 4, 6);
  m->delegationToken = byteView::of("token");
  // These fields get values other than their defaults, so one that msgfree left behind would show
  // below.
  m->checksum = m->signed_ = m->encrypted = m->privacyBoosted = true;
  m->wireSecurityLevel = 2;
  m->hd = {.Pay = "pay", .PayLen = 3, .WirePayLen = 4, .WireLen = 20, .PureControlMessage = true};
  msgfree(m);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(internal::pooledMessagesForTest(), 1u);
  EXPECT_EQ(internal::pooledBuffersForTest(0), 1u);  // buf
  EXPECT_EQ(internal::pooledBuffersForTest(3), 1u);  // zbuf

  messagePtr again = msgalloc(0);
  // Stops the test unless it is the same record; a fresh one would pass the checks below without
  // proving anything.
  ASSERT_EQ(again.get(), record);
  EXPECT_FALSE(again->buf.present());
  EXPECT_FALSE(again->zbuf.present());
  EXPECT_FALSE(again->hdr.present);
  EXPECT_FALSE(again->pay.present);
  EXPECT_FALSE(again->delegationToken.present);
  EXPECT_FALSE(again->checksum || again->signed_ || again->encrypted || again->privacyBoosted);
  EXPECT_EQ(again->wireSecurityLevel, 0);
  EXPECT_FALSE(again->hd.Pay.has_value());
  EXPECT_EQ(again->hd.PayLen + again->hd.WirePayLen + again->hd.WireLen, 0);
  EXPECT_FALSE(again->hd.PureControlMessage);
  msgfree(again);

  // A negative size gives no buffer either.
  messagePtr negative = msgalloc(-5);
  EXPECT_FALSE(negative->buf.present());
  msgfree(negative);
}

TEST_F(WireMessageTest, DroppedBufferIsNeverPooled) {
  messagePtr m = msgalloc(100);
  m->hdr = byteView::of(m->buf, 0, 10);
  m->dropBuf();
  EXPECT_FALSE(m->buf.present());
  EXPECT_FALSE(m->hdr.present);
  // buf is already absent, so buffree returns early and class 0 stays empty.
  msgfree(m);
  EXPECT_EQ(internal::pooledBuffersForTest(0), 0u);
}

TEST_F(WireMessageTest, VerboseThreeLogsAllocationAndFree) {
  logging::CapturedMessages& infos = logging::CaptureRecordsOf(logging::Severity::kInfo);
  ASSERT_TRUE(logging::SetVerbosity("2").ok());
  messagePtr quiet = msgalloc(1);
  msgfree(quiet);
  // Empties the capture, so the count of two below covers only what is logged at verbosity 3.
  infos.Take();
  ASSERT_TRUE(logging::SetVerbosity("3").ok());
  messagePtr m = msgalloc(7);
  msgfree(m);
  // Verbosity goes back to 0 before the lines are checked, so a failure there does not leave later
  // tests logging.
  ASSERT_TRUE(logging::SetVerbosity("0").ok());
  const std::vector<std::string> lines = infos.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], MatchesRegex(R"(msgalloc\(7\) = message\(0x[0-9a-f]+\)\{buf\(0x[0-9a-f]+,7,1024\),.*\})"));
  // The record is described before its buffers are released, so the free line shows the same
  // length 7 and capacity 1024 as the allocation line.
  EXPECT_THAT(lines[1], MatchesRegex(R"(msgfree\(message\(0x[0-9a-f]+\)\{buf\(0x[0-9a-f]+,7,1024\),.*\}\))"));
}

TEST_F(WireMessageTest, DebugTextOfARecord) {
  messagePtr m = msgalloc(0);
  const std::string fresh = m->String();
  EXPECT_THAT(fresh, MatchesRegex(R"(message\(0x[0-9a-f]+\)\{.*)"));
  // The address differs between runs; cutting it off lets the rest be compared exactly.
  const std::string tail = fresh.substr(fresh.find('{'));
  EXPECT_EQ(tail,
            "{buf(nil),zbuf(nil),hdr(nil),pay(nil),tok(nil),checksum=false,signed=false,encrypted=false,"
            "wireSecurityLevel=SECURITY_NONE,boosted=false,"
            "hd={Pay:[] PayLen:0 WirePayLen:0 WireLen:0 PureControlMessage:false}}");

  m->buf = bufalloc(10);
  m->zbuf = buffer::make(0, 0);
  // The view starts 2 bytes into a 1024-byte buffer, hence the capacity of 1022 in the expected
  // text.
  m->hdr = byteView::of(m->buf, 2, 3);
  m->signed_ = true;
  m->wireSecurityLevel = 2;
  // The byte 0xff must print as 255, which fails if a signed char reaches the number formatting.
  m->hd = {.Pay = std::string_view("\x01\xff", 2), .PayLen = 2, .WirePayLen = 5, .WireLen = 17};
  const std::string text = m->String();
  EXPECT_THAT(text, MatchesRegex(R"(message\(0x[0-9a-f]+\)\{buf\(0x[0-9a-f]+,10,1024\),zbuf\(0,0,0\),)"
                                 R"(hdr\(0x[0-9a-f]+,3,1022\),pay\(nil\),tok\(nil\),checksum=false,signed=true,)"
                                 R"(encrypted=false,wireSecurityLevel=INTEGRITY_AND_PRIVACY,boosted=false,)"
                                 R"(hd=\{Pay:\[1 255\] PayLen:2 WirePayLen:5 WireLen:17 PureControlMessage:false\}\})"));
  m->wireSecurityLevel = 7;  // not a level the enumeration knows: its number
  EXPECT_NE(m->String().find(",wireSecurityLevel=7,"), std::string::npos);
  msgfree(m);
}

TEST(FprintBytesTest, DescribesABuffer) {
  buffer absent;
  buffer empty = buffer::make(0, 0);
  buffer used = buffer::make(10, 1024);
  std::string out;
  fprintBytes(out, "a", absent);
  fprintBytes(out, ",b", empty);
  EXPECT_EQ(out, "a(nil),b(0,0,0)");
  out.clear();
  fprintBytes(out, "c", used);
  // The address is formatted from the same pointer, so the text can be compared exactly without a
  // pattern.
  EXPECT_EQ(out, core::Sprintf("c(0x%x,10,1024)", reinterpret_cast<uintptr_t>(used.data())));
}

TEST(SideTest, NamesTheSide) {
  EXPECT_EQ(side{false}.String(), "client");
  EXPECT_EQ(side{true}.String(), "server");
}

// Eight threads take and give back buffers of every class; each marks the
// buffers it holds and checks the marks before giving them back, so a buffer
// handed to two holders at once shows. Afterwards every free list holds only
// buffers of its own class size, within its limit.
TEST_F(WireMessageTest, PoolsStayConsistentConcurrent) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  // Holds each thread until all eight have arrived, so their rounds overlap as much as possible.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::vector<int> damaged(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest may be captured by
    // reference, as the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Never 0, so a zero-filled buffer cannot pass for a marked one.
      const uint8_t mark = static_cast<uint8_t>(t + 1);
      for (int round = 0; round < kRounds; ++round) {
        std::vector<buffer> held;
        // One buffer of each class is held at the same time. For class 2 the length is 4096 or
        // 2049, both of which map to class 2; for class 0 it is 1024 or 513.
        for (int c = 0; c < numBufSizes; ++c) {
          // A length inside the class: the class size, or just above the previous one.
          const size_t n = (round + c) % 2 == 0 ? initialMsgBufSize << c : (initialMsgBufSize << c) / 2 + 1;
          buffer b = bufalloc(n);
          b.data()[0] = mark;
          b.data()[n - 1] = mark;
          held.push_back(std::move(b));
        }
        // Rounds 0 and 3 take a record without a buffer; the others also draw a second buffer from
        // class 0.
        messagePtr m = msgalloc(round % 3 == 0 ? 0 : 100);
        m->checksum = true;
        for (buffer& b : held) {
          // Each thread writes only its own element of damaged, and the main thread reads them
          // after the joins, so no lock is needed.
          if (b.data()[0] != mark || b.data()[b.size() - 1] != mark) ++damaged[t];
          buffree(b);
        }
        msgfree(m);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(damaged[t], 0) << "thread " << t;
  for (int c = 0; c < numBufSizes; ++c) {
    const size_t pooled = internal::pooledBuffersForTest(c);
    // Each class had buffers given back while its list had room, and with all threads finished
    // nothing is still held.
    EXPECT_GE(pooled, 1u) << "class " << c;
    EXPECT_LE(pooled, bufClassLimit(c)) << "class " << c;
    // Each pooled buffer comes back with its class size, and none twice.
    std::vector<buffer> all;
    // Takes exactly the number counted and keeps them all, so each one comes from the list and a
    // storage address seen twice would mean two owners.
    for (size_t i = 0; i < pooled; ++i) all.push_back(bufalloc(initialMsgBufSize << c));
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].capacity(), initialMsgBufSize << c);
      for (size_t j = 0; j < i; ++j) EXPECT_NE(all[i].data(), all[j].data());
    }
  }
  EXPECT_LE(internal::pooledMessagesForTest(), msgPoolLimit);
}

}  // namespace
}  // namespace rpc
