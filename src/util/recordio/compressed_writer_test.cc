// Chunks of the compressed writer (through test compressors) and the pools.
#include "util/recordio/compressed_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/recordio/test_frame_reader.h"
#include "util/recordio/test_outputs.h"

namespace recordio {
namespace {

using recordiointernal::buffer;
using recordiointernal::Compressor;

// Stores the block as it is; its chunk header is the block length as a varint.
class IdentityCompressor : public Compressor {
 public:
  // Encodes as the bytes 0xAC 0x02, so SplitChunk has to follow a continuation bit to read it.
  static constexpr uint64_t kTag = 300;  // two varint bytes
  // The returned view covers all of dst, so this relies on dst arriving empty and staying
  // unchanged while the view is in use.
  core::Result<std::string_view> Compress(buffer& dst, std::string_view src) override {
    dst.Write(src);
    return dst.View();
  }
  uint64_t TypeTag() const override { return kTag; }
  void writeCompressedRecordHeader(buffer& dst, size_t uncompressed, size_t compressed) override {
    // The block is stored as it is, so the two sizes must agree and the header needs only one of
    // them.
    EXPECT_EQ(uncompressed, compressed);
    recordiointernal::writeVarint(dst, uncompressed);
  }
};

// Reads the length varint, seven bits a byte with the lowest group first, then returns exactly
// that many bytes after it, which drops any padding at the end. The bytes 0xAC 0x02 give 44 + (2
// << 7) = 300.
core::Result<std::string> ExpandIdentity(uint64_t tag, std::string_view payload) {
  if (tag != IdentityCompressor::kTag) return core::New("unknown type tag");
  uint64_t length = 0;
  size_t at = 0;
  for (int shift = 0;; shift += 7, ++at) {
    length |= uint64_t{static_cast<unsigned char>(payload[at]) & 0x7Fu} << shift;
    if ((static_cast<unsigned char>(payload[at]) & 0x80) == 0) break;
  }
  return std::string(payload.substr(at + 1, length));
}

// Compresses anything to one byte and writes no header of its own.
class TinyCompressor : public Compressor {
 public:
  // The view points at a string literal, which has static storage, so it stays valid although dst
  // is never filled.
  core::Result<std::string_view> Compress(buffer&, std::string_view) override { return std::string_view("Z"); }
  uint64_t TypeTag() const override { return 1; }
  void writeCompressedRecordHeader(buffer&, size_t, size_t) override {}
};

class FailingCompressor : public Compressor {
 public:
  // Lets a test see whether a writer that has already failed compresses again.
  int calls = 0;
  core::Result<std::string_view> Compress(buffer&, std::string_view) override {
    ++calls;
    return core::New("compressor broke");
  }
  uint64_t TypeTag() const override { return 2; }
  void writeCompressedRecordHeader(buffer&, size_t, size_t) override {}
};

// The option holds c by reference and passes on its address, so c must be alive when NewWriter
// runs it. The tests declare the compressor and the output before the writer, so the writer is
// destroyed first.
WriterOption WithCompressor(Compressor& c, int minSize) {
  return [&c, minSize](writerOptions& o) {
    o.c = &c;
    o.minSize = minSize;
  };
}

TEST(CompressedWriterTest, MinSizeZeroPacksEveryRecordAlone) {
  IdentityCompressor c;
  testing::StringOutput out;
  auto w = NewWriter(out, {WithCompressor(c, 0)});
  // The empty record in the middle must get a chunk of its own too, hence three frames below.
  const std::vector<std::string> records = {"one", "", "three"};
  for (const std::string& r : records) ASSERT_EQ(w->WriteRecord(r).value(), r.size());
  // The third record is still held at this point; the Flush below packs it.
  EXPECT_EQ(out.writes.size(), 2u) << "each record first packs the one before";
  ASSERT_TRUE(w->Flush().ok());
  auto frames = testing::ReadFrames(out.data);
  ASSERT_TRUE(frames.ok());
  ASSERT_EQ(frames->size(), 3u);
  for (const testing::Frame& f : *frames) EXPECT_EQ(f.tag, 3u);
  auto back = testing::ReadRecords(out.data, ExpandIdentity);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, records);
  // Nothing is held after a flush, so the estimate must equal the bytes written.
  EXPECT_EQ(w->ApproximateSize(), static_cast<int64_t>(out.data.size()));
}

TEST(CompressedWriterTest, RecordsCollectUntilMinSize) {
  IdentityCompressor c;
  testing::StringOutput out;
  auto w = NewWriter(out, {WithCompressor(c, 100)});
  std::vector<std::string> records;
  // Lengths run from 0 to 49, 1,225 record bytes in total, so a minimum of 100 must give several
  // chunks but far fewer than one per record.
  for (int i = 0; i < 50; ++i) records.push_back(std::string(i, static_cast<char>('a' + i % 26)));
  for (const std::string& r : records) ASSERT_TRUE(w->WriteRecord(r).ok());
  ASSERT_TRUE(w->Flush().ok());
  auto frames = testing::ReadFrames(out.data);
  ASSERT_TRUE(frames.ok());
  EXPECT_GT(frames->size(), 1u);
  EXPECT_LT(frames->size(), records.size());
  auto back = testing::ReadRecords(out.data, ExpandIdentity);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, records);
}

TEST(CompressedWriterTest, ShortChunkIsPaddedToTheRecordCount) {
  TinyCompressor c;
  testing::StringOutput out;
  // The minimum is far above five bytes, so all the records wait for Flush and share one chunk.
  auto w = NewWriter(out, {WithCompressor(c, 1 << 20)});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->WriteRecord("r").ok());
  ASSERT_TRUE(w->Flush().ok());
  auto frames = testing::ReadFrames(out.data);
  ASSERT_TRUE(frames.ok());
  ASSERT_EQ(frames->size(), 1u);
  // The type tag, one compressed byte and three padding bytes make 5, the number of records.
  EXPECT_EQ((*frames)[0].body, "\x01Zppp");
}

TEST(CompressedWriterTest, CompressionFailureIsPermanent) {
  FailingCompressor c;
  testing::StringOutput out;
  auto w = NewWriter(out, {WithCompressor(c, 1 << 20)});
  // This succeeds because the compressor is not run before the Flush below.
  ASSERT_TRUE(w->WriteRecord("kept").ok());
  const core::Error err = w->Flush();
  EXPECT_EQ(err.Message(), "compressor broke");
  // The first error comes back from both calls, and the call count of 1 shows that the held data
  // is not compressed a second time.
  EXPECT_EQ(w->WriteRecord("more").error(), err);
  EXPECT_EQ(w->Flush(), err);
  EXPECT_EQ(c.calls, 1);
  EXPECT_TRUE(out.writes.empty());
}

TEST(CompressedWriterTest, FailedChunkIsSentAgainWhole) {
  IdentityCompressor c;
  testing::StringOutput out;
  auto w = NewWriter(out, {WithCompressor(c, 1 << 20)});
  ASSERT_TRUE(w->WriteRecord("payload").ok());
  // The failing call accepts no bytes, since fail_accepts is still 0.
  out.fail_next = 1;
  EXPECT_EQ(w->Flush().Message(), "disk full");
  EXPECT_GT(w->ApproximateSize(), 0) << "the chunk is still waiting";
  ASSERT_TRUE(w->Flush().ok());
  auto back = testing::ReadRecords(out.data, ExpandIdentity);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Exactly one record comes back, so the retry neither lost the chunk nor sent it twice.
  EXPECT_EQ(*back, std::vector<std::string>{"payload"});
}

TEST(CompressedWriterDeathTest, NegativeMinSizeStopsTheProcess) {
  IdentityCompressor c;
  testing::StringOutput out;
  // The statement runs in a child process, and the pattern is matched against what that child
  // prints to stderr.
  EXPECT_DEATH(NewWriter(out, {WithCompressor(c, -1)}), "negative minSize");
}

TEST(BufferPoolTest, CapacitiesFollowThePowerOfTwoPools) {
  auto& pools = recordiointernal::buffers();
  struct Case {
    size_t ask, capacity;
  } cases[] = {{0, 1024}, {1024, 1024}, {1025, 2048}, {65536, 65536}, {65537, 131072}};
  for (const Case& c : cases) {
    recordiointernal::ByteArray a = pools.Get(c.ask);
    // The capacity is checked as a range: asking for 1025 must give at least 2048 and less than
    // 4096, so an array from the next power of two would fail.
    EXPECT_GE(a.capacity(), c.capacity) << c.ask;
    EXPECT_LT(a.capacity(), 2 * c.capacity) << c.ask;
    EXPECT_TRUE(a.empty());
    pools.Put(std::move(a));
  }
}

TEST(BufferPoolTest, BufferGrowsKeepsContentsAndSizesByLastUse) {
  buffer b;
  b.Write("head");
  b.Write(std::string(5000, 'x'));
  EXPECT_EQ(b.Len(), 5004u);
  EXPECT_EQ(b.View().substr(0, 4), "head");
  b.Reset();
  EXPECT_EQ(b.Len(), 0u);
  // Growing makes room only; the length must stay 0.
  b.Grow(1);
  EXPECT_EQ(b.Len(), 0u);
  b.Write(std::string(100000, 'y'));
  b.Reset();  // above 64 KiB: given back, the next array is sized by last use
  b.Write("z");
  EXPECT_EQ(b.View(), "z");
  // 300 is 2 * 128 + 44, so the bytes are 44 with the continuation bit set (0xAC), then 2. The
  // result is the number of bytes written.
  EXPECT_EQ(recordiointernal::writeVarint(b, 300), 2);
  EXPECT_EQ(b.View(), "z\xac\x02");
}

}  // namespace
}  // namespace recordio
