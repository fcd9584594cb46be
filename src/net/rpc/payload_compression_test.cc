// Payload encoders and decoders: round trips with the reserved space kept,
// the pooled BRISKO buffer, fixed Kruffle vectors, decoder failures and the
// bound on what a peer's payload may decode to.
#include "net/rpc/payload_compression.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "core/format.h"
#include "net/rpc/core_flags.h"
#include "net/rpc/rpc_init.h"

namespace rpc {
namespace {

using namespace rpctypes;

// Sends payloads through compressPayload and decompressPayload as frames: frameOf lays out pad and
// payload, the encoder replaces what follows the pad, and received wraps the result as an incoming
// record whose view starts after the pad. Handmade or shortened streams enter through
// receivedBytes, and compressed strips the pad from an encoder's output so that a test can alter
// it first. The cases compare decoded bytes, error texts and scratch capacity, and the zstd ones
// need the start-up that the fixture runs.
constexpr size_t kPad = 100;
constexpr uint8_t kPadByte = 0xAB;

// A frame buffer: kPad reserved bytes, then the payload.
buffer frameOf(std::string_view payload) {
  buffer b = bufalloc(kPad + payload.size());
  std::memset(b.data(), kPadByte, kPad);
  // The data pointer of an empty view may be null, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(b.data() + kPad, payload.data(), payload.size());
  return b;
}

std::string textPayload(size_t n) {
  std::string s;
  // The rising ids keep the lines distinct while the rest repeats, so the text compresses well
  // without being one constant run. The loop may overshoot n, and the resize then cuts the last
  // line.
  for (int i = 0; s.size() < n; ++i) core::AppendF(s, "{\"id\": %d, \"name\": \"item-%d\", \"ok\": true}\n", i, i % 7);
  s.resize(n);
  return s;
}

std::string randomPayload(size_t n) {
  // The fixed seed gives the same bytes on every run. They hardly compress, so the encoders have
  // to work close to their output bounds.
  std::mt19937_64 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A received record whose payload is the bytes of `wire` after the pad.
messagePtr received(buffer wire) {
  messagePtr m = msgalloc(0);
  m->buf = std::move(wire);
  // The view is taken after the move, because it must refer to the buffer the record now owns.
  m->pay = byteView::of(m->buf, kPad, m->buf.size() - kPad);
  return m;
}

messagePtr receivedBytes(std::string_view bytes) { return received(frameOf(bytes)); }

class PayloadCompressionTest : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test. Until the zstd settings exist, threadEncoder returns
  // an error for every zstd frame.
  static void SetUpTestSuite() { InitRpc(); }
};

TEST_F(PayloadCompressionTest, RoundTrips) {
  const std::string kPayloads[] = {"", "x", textPayload(4096), randomPayload(1 << 20)};
  for (PayloadFormat f : {BriskoCompressed, BrotliCompressed, ZstdCompressed}) {
    for (const std::string& payload : kPayloads) {
      buffer b = frameOf(payload);
      ASSERT_TRUE(compressPayload(f, b, kPad).ok()) << f << " " << payload.size();
      ASSERT_GE(b.size(), kPad);
      // The encoded payload lands in a different buffer, so the pad survives only because
      // encodeInto copies it across.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), kPad), std::string(kPad, char(kPadByte)))
          << f << " " << payload.size();
      // Only the text has to shrink. The empty, one-byte and random payloads can come out larger
      // than they went in, since each format adds bytes of its own.
      if (payload.size() == 4096) {
        EXPECT_LT(b.size() - kPad, payload.size() / 2) << f;
      }
      messagePtr m = received(std::move(b));
      // The declared size is the tightest limit that can pass. For the empty payload it is 0,
      // which means no output is allowed, not that the limit is missing.
      ASSERT_TRUE(decompressPayload(f, *m, static_cast<int64_t>(payload.size())).ok()) << f << " " << payload.size();
      EXPECT_TRUE(m->pay.text() == payload) << f << " " << payload.size();
      msgfree(m);
    }
  }
}

TEST_F(PayloadCompressionTest, UncompressedAndUnknownFormatsLeaveTheBuffer) {
  for (int32_t f : {int32_t{Uncompressed}, 5, 7, -1}) {
    buffer b = frameOf("plain");
    const uint8_t* before = b.data();
    ASSERT_TRUE(compressPayload(f, b, kPad).ok());
    EXPECT_EQ(b.data(), before);
    EXPECT_EQ(b.size(), kPad + 5);
  }
  buffer b = frameOf("plain");
  EXPECT_EQ(compressPayload(KruffleCompressed, b, kPad).Message(), "Kruffle compression format is not supported");

  messagePtr m = receivedBytes("plain");
  ASSERT_TRUE(decompressPayload(Uncompressed, *m, 5).ok());
  EXPECT_EQ(m->pay.text(), "plain");
  // The encoder passes format 7 through untouched, but the decoder must refuse it, since it cannot
  // tell what the bytes mean.
  EXPECT_EQ(decompressPayload(7, *m, 5).Message(), "rpc: unknown compression format 7");
}

TEST_F(PayloadCompressionTest, BriskoOutputComesFromThePool) {
  const std::string payload = textPayload(4096);
  // Repeats the request compressBrisko makes, pad plus bound: 100 + 32 + 4096 + 682 = 4910 bytes.
  // If the bound there changes, this sum must follow, or the planted buffer may land in the wrong
  // size class.
  const size_t want = kPad + 32 + payload.size() + payload.size() / 6;
  internal::drainPoolsForTest();
  // Allocated before the planting, so that the frame itself cannot take the planted buffer and the
  // encoder's request is the next one to reach the pool.
  buffer b = frameOf(payload);
  buffer planted = bufalloc(want);
  const uint8_t* address = planted.data();
  internal::plantBufferForTest(sizeClass(want), std::move(planted));
  ASSERT_TRUE(compressPayload(BriskoCompressed, b, kPad).ok());
  EXPECT_EQ(b.data(), address);
  buffree(b);
  // The buffree above may have pooled the planted buffer again; draining keeps it from reaching
  // later tests.
  internal::drainPoolsForTest();
}

// Kruffle is only ever received: fixed streams decode to their bytes.
TEST_F(PayloadCompressionTest, KruffleVectors) {
  const struct {
    std::string stream;
    std::string plain;
  } kCases[] = {
      {std::string("\x01\x09\x02\x00\x00\x00\x00\x00\x00\x04\x50\x02\x00\x00\x00\x00\x61\x62\x63", 19), "abcabcabc"},
      {std::string("\x04\x0b\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\xa8\x00\x00\x00\x00\x00\x71", 20),
       std::string(11, 'q')},
      {std::string("\x04\x05\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00hello", 24), "hello"},
  };
  for (const auto& c : kCases) {
    messagePtr m = receivedBytes(c.stream);
    // The explicit lengths in the table keep the zero bytes of the streams, where a string built
    // from the bare literal would stop.
    core::Error err = decompressPayload(KruffleCompressed, *m, static_cast<int64_t>(c.plain.size()));
    ASSERT_TRUE(err.ok()) << c.plain << ": " << err.Message();
    EXPECT_EQ(m->pay.text(), c.plain);
    msgfree(m);
  }
}

TEST_F(PayloadCompressionTest, CorruptDataGivesTheLibraryError) {
  const std::string junk = "this is not compressed at all, not in any format";
  const struct {
    PayloadFormat format;
    const char* prefix;
  } kCases[] = {
      {BriskoCompressed, "snappy: "},
      {BrotliCompressed, "brotli: "},
      {ZstdCompressed, "zstd: "},
      {KruffleCompressed, "kruffle: "},
  };
  for (const auto& c : kCases) {
    messagePtr m = receivedBytes(junk);
    // The 1 MiB limit leaves room for what the junk seems to announce. Snappy reads its first
    // byte, 't', as a length of 116, which is under both the limit and the expansion bound of 22 *
    // 48 = 1056, so the decoder itself has to find the damage.
    core::Error err = decompressPayload(c.format, *m, 1 << 20);
    ASSERT_FALSE(err.ok()) << c.format;
    // The prefix tells a decoder's own complaint from the limit errors, which start with "rpc: ".
    EXPECT_TRUE(err.Message().starts_with(c.prefix)) << err.Message();
    msgfree(m);
  }
}

std::string compressed(PayloadFormat f, const std::string& plain);

// Payloads cut short after a valid start of their format: each decoder
// reports the end of its input.
TEST_F(PayloadCompressionTest, TruncatedPayloadsFail) {
  const std::string plain = textPayload(4096);
  const struct {
    PayloadFormat format;
    size_t keep;  // bytes kept of the encoded payload; 0: half of it
    std::string err;
  } kCases[] = {
      {BriskoCompressed, 0, "snappy: corrupt input"},
      {BriskoCompressed, 2, "snappy: corrupt input"},
      {BrotliCompressed, 0, "brotli: unexpected end of input"},
      {BrotliCompressed, 1, "brotli: unexpected end of input"},
      {ZstdCompressed, 0, "zstd: Src size is incorrect"},
      {ZstdCompressed, 9, "zstd: Src size is incorrect"},
  };
  for (const auto& c : kCases) {
    std::string stream = compressed(c.format, plain);
    stream.resize(c.keep == 0 ? stream.size() / 2 : c.keep);
    messagePtr m = receivedBytes(stream);
    // Two bytes of the snappy stream are just its length field: 4096 is more than 22 * 2 = 44, so
    // the expansion bound refuses it before decoding. The zstd frames still state their size, so
    // their error comes from the one-shot call and not from the stepped decoder's end-of-input
    // check.
    EXPECT_EQ(decompressPayload(c.format, *m, static_cast<int64_t>(plain.size())).Message(), c.err)
        << c.format << " " << stream.size();
    msgfree(m);
  }
}

// A zstd frame that states `declared` content bytes and carries one.
std::string zstdFrameDeclaring(uint32_t declared) {
  std::string f("\x28\xb5\x2f\xfd\xa0", 5);  // magic; single segment, 4-byte content size
  // Lowest byte first, as zstd stores it: 1 << 30 becomes 00 00 00 40. The finished frame is 13
  // bytes long, whatever size it claims.
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(declared >> (8 * i)));
  return f + std::string("\x09\x00\x00z", 4);  // last raw block of one byte
}

std::string zstdFrameWithoutSize(const std::string& plain) {
  // A context of its own, because the changed flag would stay set on the thread's shared encoder
  // and affect later frames.
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer i{plain.data(), plain.size(), 0};
  // With room for ZSTD_compressBound bytes, a single ZSTD_e_end call writes the complete frame.
  ZSTD_compressStream2(c, &o, &i, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  // Without the cut, the unused zero bytes would follow the frame and be read as the start of
  // another.
  out.resize(o.pos);
  return out;
}

std::string compressed(PayloadFormat f, const std::string& plain) {
  buffer b = frameOf(plain);
  EXPECT_TRUE(compressPayload(f, b, kPad).ok());
  // Leaves the pad out, since receivedBytes puts a new one in front.
  std::string out(reinterpret_cast<const char*>(b.data()) + kPad, b.size() - kPad);
  buffree(b);
  return out;
}

// The decoded payload is bounded by the declared size (or the frame limit),
// and a payload over it fails before the excess is allocated.
TEST_F(PayloadCompressionTest, DecodedSizeIsBounded) {
  constexpr int64_t kKiB = 1024;
  constexpr int64_t kGiB = int64_t{1} << 30;
  const std::string big = textPayload(64 << 10);
  // Checks the premise of the cases without a size: if the frame stated one, they would be refused
  // by comparing numbers and never reach the stepped decoder.
  ASSERT_EQ(ZSTD_getFrameContentSize(zstdFrameWithoutSize(big).data(), 20), ZSTD_CONTENTSIZE_UNKNOWN);
  const std::string kruffleGiB = std::string("\x04\x00\x00\x00\x40", 5) + std::string(15, '\0');
  // Both handmade streams are 20 bytes, so the expansion bound allows 24 * 20 = 480 bytes. The 1
  // MiB claim passes the frame limit and fails on that bound, while the 1 GiB claim already fails
  // on the limit, which is tested first.
  const std::string kruffleMiB = std::string("\x04\x00\x00\x10\x00", 5) + std::string(15, '\0');
  const struct {
    const char* name;
    PayloadFormat format;
    std::string stream;
    std::optional<int64_t> declared;
    int64_t limit;  // named by the error; 0: the Kruffle expansion bound
  } kCases[] = {
      {"zstd frame of 1 GiB under 1 KiB", ZstdCompressed, zstdFrameDeclaring(1 << 30), kKiB, kKiB},
      {"zstd frame without a size", ZstdCompressed, zstdFrameWithoutSize(big), kKiB, kKiB},
      {"snappy over the declared size", BriskoCompressed, compressed(BriskoCompressed, big), kKiB, kKiB},
      {"brotli over the declared size", BrotliCompressed, compressed(BrotliCompressed, big), kKiB, kKiB},
      {"kruffle announcing 1 MiB in 20 bytes", KruffleCompressed, kruffleMiB, kGiB, 0},
      {"kruffle announcing 1 GiB, declared so too", KruffleCompressed, kruffleGiB, kGiB, maxPeerMessageSize},
      {"zstd frame of 1 GiB, declared so too", ZstdCompressed, zstdFrameDeclaring(1 << 30), kGiB, maxPeerMessageSize},
      {"kruffle announcing 1 GiB under 1 KiB", KruffleCompressed, kruffleGiB, kKiB, kKiB},
  };
  for (const auto& c : kCases) {
    messagePtr m = receivedBytes(c.stream);
    // A declared 1 GiB is clamped to maxPeerMessageSize, so a peer cannot raise the limit by
    // declaring more. Under 1 KiB the stepped decoders stop once they have produced 1025 bytes.
    core::Error err = decompressPayload(c.format, *m, c.declared);
    const std::string want = c.limit == 0 ? "rpc: 20-byte Kruffle payload cannot expand to 1048576 bytes"
                                          : core::Sprintf("rpc: decompressed payload exceeds its limit of %d bytes",
                                                          c.limit);
    EXPECT_EQ(err.Message(), want) << c.name;
    // 64 KiB is the first step of a stepped decoder; more scratch space than that would mean a
    // claimed size was allocated before it was refused.
    EXPECT_LE(m->zbuf.capacity(), size_t{64} << 10) << c.name;
    msgfree(m);
  }
  // Without a size in the header a frame's own large size is believed only as
  // far as the frame delivers it; so is a snappy stream's.
  const struct {
    PayloadFormat format;
    std::string stream;
  } kClaims[] = {
      {ZstdCompressed, zstdFrameDeclaring(1 << 30)},
      {BriskoCompressed, std::string("\x80\x80\x80\x80\x04\x00z", 7)},
  };
  for (const auto& c : kClaims) {
    messagePtr m = receivedBytes(c.stream);
    // With no declared size the limit is maxPeerMessageSize, and decompressPayload reserves no
    // scratch space in advance.
    EXPECT_FALSE(decompressPayload(c.format, *m, std::nullopt).ok()) << c.format;
    EXPECT_LE(m->zbuf.capacity(), size_t{64} << 10) << c.format;
    msgfree(m);
  }
  // Exactly the declared size decodes.
  for (PayloadFormat f : {BriskoCompressed, BrotliCompressed, ZstdCompressed}) {
    messagePtr m = receivedBytes(compressed(f, big));
    // Guards the edge of the limit: 65536 decoded bytes stay below the stepped output's cap of
    // 65537, so they must not count as too large.
    EXPECT_TRUE(decompressPayload(f, *m, static_cast<int64_t>(big.size())).ok()) << f;
    EXPECT_TRUE(m->pay.text() == big) << f;
    msgfree(m);
  }
  messagePtr m = receivedBytes(zstdFrameWithoutSize(big));
  // Neither header nor frame gives a size here, so the stepped decoder has to find the end of the
  // data by itself.
  EXPECT_TRUE(decompressPayload(ZstdCompressed, *m, std::nullopt).ok());
  EXPECT_TRUE(m->pay.text() == big);
  msgfree(m);
}

TEST_F(PayloadCompressionTest, ZstdSettingsFromTheFlags) {
  const struct {
    int64_t flag;
    int level;
  } kLevels[] = {{-5, 1}, {1, 1}, {2, 1}, {3, 3}, {5, 3}, {6, 7}, {9, 7}, {10, 11}, {22, 11}};
  // The flags sit on both sides of the thresholds 3, 6 and 10: 5 is still below 6 and gives level
  // 3, while 6 gives 7. Values outside the range fall to the lowest or highest level.
  for (const auto& c : kLevels) EXPECT_EQ(internal::zstdLevelFor(c.flag), c.level) << c.flag;
  // Also shows that start-up ran, since zstdWindowLog returns 0 while there are no settings.
  EXPECT_EQ(internal::zstdWindowLog(), 18);
}

// Start-up made the settings only: a thread makes its encoder with its first
// zstd frame out and its decoder with its first one in, once each.
TEST_F(PayloadCompressionTest, ZstdContextsAreMadeByEachThreadsFirstFrame) {
  // A new thread starts with no contexts and a count of 0, whatever earlier tests did on the main
  // thread.
  std::thread([] {
    buffer b = frameOf(textPayload(4096));
    // A brotli frame comes first to show that other formats make no zstd context.
    ASSERT_TRUE(compressPayload(BrotliCompressed, b, kPad).ok());
    buffree(b);
    EXPECT_EQ(internal::zstdContextsOfThisThreadForTest(), 0);
    for (int i = 0; i < 2; ++i) {
      b = frameOf(textPayload(4096));
      ASSERT_TRUE(compressPayload(ZstdCompressed, b, kPad).ok());
      // In the first round only the encoder exists, and decoding then adds the second context. In
      // the second round both are reused, so the count is already 2 here and stays there.
      EXPECT_EQ(internal::zstdContextsOfThisThreadForTest(), i == 0 ? 1 : 2) << i;
      messagePtr m = received(std::move(b));
      ASSERT_TRUE(decompressPayload(ZstdCompressed, *m, 4096).ok());
      EXPECT_EQ(internal::zstdContextsOfThisThreadForTest(), 2) << i;
      msgfree(m);
    }
  }).join();
}

}  // namespace
}  // namespace rpc
