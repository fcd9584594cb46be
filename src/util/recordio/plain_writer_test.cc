// Frames of the plain writer, read back through the test reader.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <random>
#include <string>
#include <vector>

#include "util/hash/hash.h"
#include "util/recordio/recordio.h"
#include "util/recordio/test_frame_reader.h"
#include "util/recordio/test_outputs.h"

namespace recordio {
namespace {

using testing::Frame;
using testing::ReadFrames;
using testing::ReadRecords;

// Feeds records to the plain writer and checks exact tags, bodies and write sizes, or reads the
// stream back and compares the records. WriteAndFrame is the common path; it flushes before
// reading because small records stay in the writer until then. Failures are staged by setting
// fields of StringOutput between calls, so the order of those settings and calls matters. Word0
// rebuilds the first header word, taking the highest byte first.
uint32_t Word0(std::string_view stream) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(stream[i]);
  return v;
}

// Uses EXPECT because the ASSERT macros return without a value and cannot be used here. A stream
// that does not parse gives an empty vector, so the callers' frame count check stops them before
// they index it.
std::vector<Frame> WriteAndFrame(const std::vector<std::string>& records) {
  testing::StringOutput out;
  auto w = NewWriter(out);
  for (const std::string& r : records) EXPECT_EQ(w->WriteRecord(r).value(), r.size());
  EXPECT_TRUE(w->Flush().ok());
  auto frames = ReadFrames(out.data);
  EXPECT_TRUE(frames.ok()) << frames.error().Message();
  return frames.ok() ? *frames : std::vector<Frame>{};
}

TEST(PlainWriterTest, BatchLayouts) {
  // Equal sizes above zero share one size byte under tag 1. Mixed or zero sizes take one byte per
  // record under tag 2, even for a single empty record.
  struct Case {
    std::vector<std::string> records;
    uint32_t tag;
    std::string body;
  } cases[] = {
      {{""}, 2, std::string(1, '\0')},
      {{"abc", "def", "ghi"}, 1, "abcdefghi\x03"},
      {{"a", "bc"}, 2, "abc\x01\x02"},
      {{"", ""}, 2, std::string(2, '\0')},
  };
  for (const Case& c : cases) {
    std::vector<Frame> frames = WriteAndFrame(c.records);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].tag, c.tag);
    EXPECT_EQ(frames[0].body, c.body);
  }

  testing::StringOutput out;
  auto w = NewWriter(out);
  ASSERT_TRUE(w->WriteRecord("abc").ok() && w->WriteRecord("def").ok() && w->WriteRecord("ghi").ok());
  ASSERT_TRUE(w->Flush().ok());
  // The body is nine record bytes plus one size byte, so the word is 10 * 4 + 1 = 41.
  EXPECT_EQ(Word0(out.data), (10u << 2) | 1);
}

TEST(PlainWriterTest, RecordOf256BytesClosesTheBatchAndStandsAlone) {
  // The large record cannot join the batch, so the batch holding "x" must be framed first to keep
  // the order.
  std::vector<Frame> frames = WriteAndFrame({"x", std::string(256, 'y')});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].tag, 1u);
  EXPECT_EQ(frames[0].body, "x\x01");
  EXPECT_EQ(frames[1].tag, 0u);
  EXPECT_EQ(frames[1].body, std::string(256, 'y'));
}

TEST(PlainWriterTest, BatchHoldsAtMost999RecordBytes) {
  const std::string r255(255, 'a');
  // 3 x 255 + 234 = 999 bytes: one batch.
  std::vector<Frame> frames = WriteAndFrame({r255, r255, r255, std::string(234, 'b')});
  ASSERT_EQ(frames.size(), 1u);
  // The sizes differ, so four size bytes follow. With the header slot the batch holds 12 + 999 =
  // 1,011 bytes, exactly the limit.
  EXPECT_EQ(frames[0].body.size(), 999u + 4);

  // A fourth 255-byte record would make 1,020: it starts a new batch.
  frames = WriteAndFrame({r255, r255, r255, r255});
  ASSERT_EQ(frames.size(), 2u);
  // The size byte 0xff is 255, the largest size a batch can hold.
  EXPECT_EQ(frames[0].body, r255 + r255 + r255 + "\xff");
  EXPECT_EQ(frames[1].body, r255 + "\xff");
}

TEST(PlainWriterTest, LargeRecordGoesStraightToTheOutput) {
  testing::StringOutput out;
  auto w = NewWriter(out);
  const std::string big(1 << 20, 'z');
  ASSERT_EQ(w->WriteRecord(big).value(), big.size());
  // The first write is the full buffer, 12 header bytes and 524,276 record bytes. The other
  // 524,300 exceed the buffer and go out in one direct write.
  EXPECT_EQ(out.writes, (std::vector<size_t>{524288, 524300}));
  ASSERT_TRUE(w->Flush().ok());
  EXPECT_EQ(out.writes.size(), 2u) << "nothing left to flush";
  auto records = ReadRecords(out.data);
  ASSERT_TRUE(records.ok());
  EXPECT_EQ(*records, std::vector<std::string>{big});
}

TEST(PlainWriterTest, RecordSizeLimit) {
  // Untouched anonymous pages read as zeros without being committed.
  const size_t span = kMaxRecordSize + 1;
  void* mem = mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  const std::string_view huge(static_cast<const char*>(mem), span);

  // Keeps only the first 12 bytes and a total, so the gigabyte is not stored a second time.
  testing::CountingOutput out;
  auto w = NewWriter(out);
  auto refused = w->WriteRecord(huge);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), ErrRecordTooLarge());
  EXPECT_EQ(refused.error().Message(), "recordio: record too large (max record size is 1073741823)");
  EXPECT_EQ(w->ApproximateSize(), 0) << "a refused record changes nothing";

  ASSERT_EQ(w->WriteRecord(huge.substr(0, kMaxRecordSize)).value(), kMaxRecordSize);
  ASSERT_TRUE(w->Flush().ok());
  // The length 2^30 - 1 fills all 30 length bits, and the tag of a single record is 0.
  EXPECT_EQ(Word0(out.head), 0xFFFFFFFCu);
  EXPECT_EQ(out.total, 12 + kMaxRecordSize);
  munmap(mem, span);
}

TEST(PlainWriterTest, ApproximateSizeAndFlushCalls) {
  testing::StringOutput out;
  auto w = NewWriter(out);
  EXPECT_EQ(w->ApproximateSize(), 0);
  ASSERT_TRUE(w->Flush().ok());
  EXPECT_TRUE(out.writes.empty()) << "flushing a fresh writer makes no call";
  ASSERT_TRUE(w->WriteRecord(std::string(10, 'q')).ok());
  // 12 header bytes, 10 record bytes and one size byte. The flush only moves them from held to
  // accepted, so the value stays the same afterwards.
  EXPECT_EQ(w->ApproximateSize(), 23);
  ASSERT_TRUE(w->Flush().ok());
  EXPECT_EQ(w->ApproximateSize(), 23);
  ASSERT_TRUE(w->Flush().ok());
  EXPECT_EQ(out.writes.size(), 1u) << "a second flush has nothing to write";
}

TEST(PlainWriterTest, MixedStreamRoundTrips) {
  // The fixed seed repeats the same sizes on every run with the same standard library.
  std::mt19937 gen(7);
  std::vector<std::string> records;
  for (int i = 0; i < 3000; ++i) {
    // Upper bounds for the drawn size, set on both sides of the 256-byte batching limit so that
    // batches and single frames alternate.
    const size_t kinds[] = {0, 1, 17, 255, 256, 1000, 5000};
    const size_t size = std::uniform_int_distribution<size_t>(0, kinds[i % 7])(gen);
    records.push_back(std::string(size, static_cast<char>('a' + i % 26)));
  }
  // Larger than the whole buffer, so it is split across write-outs; the short record after it must
  // still come back in its place.
  records.push_back(std::string(700000, 'L'));
  records.push_back("tail");
  testing::StringOutput out;
  auto w = NewWriter(out);
  for (const std::string& r : records) ASSERT_TRUE(w->WriteRecord(r).ok());
  ASSERT_TRUE(w->Flush().ok());
  EXPECT_EQ(w->ApproximateSize(), static_cast<int64_t>(out.data.size()));
  auto back = ReadRecords(out.data);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, records);
}

TEST(PlainWriterTest, OutputFailuresKeepTheBytesForTheNextWriteOut) {
  testing::StringOutput out;
  auto w = NewWriter(out);
  ASSERT_TRUE(w->WriteRecord("first").ok());
  // The failing call accepts nothing, so all 18 bytes of the first frame stay buffered.
  out.fail_next = 1;
  core::Error err = w->Flush();
  EXPECT_EQ(err.Message(), "disk full");

  // 7 of the 18 bytes go out and 11 stay, to be sent ahead of anything newer.
  out.accept_limit = 7;  // then a short write without a failure
  EXPECT_EQ(w->Flush(), ErrShortWrite());
  out.accept_limit = SIZE_MAX;

  const std::string big(600000, 'B');
  // The 11 old bytes and a new header leave room for 524,265 record bytes. The write-out accepts
  // none, so the buffer stays full and the other 75,735 have nowhere to go.
  out.fail_next = 1;
  auto written = w->WriteRecord(big);
  ASSERT_FALSE(written.ok()) << "the remainder does not fit the buffer";
  EXPECT_EQ(written.error().Message(), "disk full");

  // The failed large record left its header and first part buffered: the
  // stream holds the whole first frame, then a frame a reader rejects.
  ASSERT_TRUE(w->Flush().ok());
  // The header, then the five bytes of "first" and one size byte.
  constexpr size_t kFirstFrame = 12 + 6;
  auto first = ReadRecords(std::string_view(out.data).substr(0, kFirstFrame));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*first, std::vector<std::string>{"first"});
  // The header promises 600,000 bytes but only 524,265 follow, so the body reads as truncated.
  EXPECT_FALSE(ReadFrames(std::string_view(out.data).substr(kFirstFrame)).ok());
}

TEST(PlainWriterTest, FailureDuringWriteThroughIsDeferredWhenTheRestFits) {
  testing::StringOutput out;
  auto w = NewWriter(out);
  // The write-out of the full buffer fails after 500,000 bytes; the 1,000
  // bytes that spill over still fit behind what stays buffered.
  const std::string big(524288 - 12 + 1000, 'C');
  out.fail_next = 1;
  out.fail_accepts = 500000;
  // 24,288 bytes stay buffered after the failure and the last 1,000 join them, so the call reports
  // success and the Flush below sends the rest.
  ASSERT_EQ(w->WriteRecord(big).value(), big.size());
  ASSERT_TRUE(w->Flush().ok());
  auto back = ReadRecords(out.data);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, std::vector<std::string>{big});
}

}  // namespace
}  // namespace recordio
