// The frame reader: round trips from the frame writer and from the test
// codec on socket pairs, every failure with its byte count, error and log
// line, and the protection a frame's security header gives.
#include "net/rpc/frame_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "core/fake_clock.h"
#include "core/format.h"
#include "net/rpc/core_flags.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/frame_test_support.h"
#include "net/rpc/frame_writer.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctypes/token_unit.h"
#include "testing/rillet/frame_codec.h"

namespace rpc {
namespace {

using frametest::socketEnds;
using frametest::testConn;
using frametest::wire;
using frametest::wirePair;

// The byte order of the wire's 32-bit words, low byte first: 20 gives 14 00 00 00. frametest::le32
// turns such bytes back into the number.
std::string le32s(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// Writes raw bytes from the peer end.
void send(wire& w, std::string_view bytes) {
  // A failed ASSERT here returns from this helper alone, so the calling test goes on. The write
  // may wait once the socket's buffer is full, so bytes beyond that need a reader on another
  // thread.
  auto [n, err] = w.peer->Write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(n, bytes.size());
}

// The type is set explicitly although it reads as 0 when absent; the clear headers further down
// leave it out and still match.
RPC_Request requestHeader(uint64_t id) {
  RPC_Request r;
  r.set_type(RPC_Request::REQUEST);
  r.set_id(id);
  r.set_method("Svc.Read");
  return r;
}

// A frame with a 0xAD prefix: Adler-32 of the header alone.
std::string headerChecksumFrame(const RPC_Request& hdr, std::string_view payload) {
  // The sum covers exactly these serialized bytes, so a changed payload byte goes unnoticed and a
  // changed header byte does not.
  const std::string h = hdr.SerializeAsString();
  // The explicit length takes the two bytes as they are. With the four of the sum they make a
  // 6-byte prefix, which the first length in the preamble includes: a 20-byte header is announced
  // as 26.
  std::string part = std::string("\xAD\x01", 2) +
                     le32s(static_cast<uint32_t>(adler32_z(1, reinterpret_cast<const Bytef*>(h.data()), h.size())));
  part += h;
  return rillet::encodePreamble(static_cast<uint32_t>(part.size()), static_cast<uint32_t>(payload.size())) + part +
         std::string(payload);
}

// With nullopt the delegation field stays absent, which is not the same input as a delegation of
// 0; the table has both. The session id is the one the test security layer uses.
RPC_Request signedHeader(uint64_t id, std::optional<int32_t> delegation) {
  RPC_Request r = requestHeader(id);
  r.mutable_sec_header()->set_session_id(rillet::kTestSessionID);
  if (delegation) r.mutable_sec_header()->set_delegation(*delegation);
  return r;
}

// The capture of ERROR records starts once for the suite and lasts for the process, so the tests
// share one list and must empty it themselves.
class FrameReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitRpc();
    frametest::capturedErrors();
  }
  // Drops records left by an earlier test, so that a count of records covers this test's frames
  // alone.
  void SetUp() override { frametest::capturedErrors().Take(); }
  void TearDown() override {
    // Flags belong to the whole process. Both go to true after a test whatever it set, or a false
    // would carry over into the next one.
    EXPECT_FALSE(flag::Set("rpc_compress_only_when_congested", "true"));
    EXPECT_FALSE(flag::Set("rpc_peer_use_requested_security_level", "true"));
  }
};

// Writer to reader: every level, with and without a token, every format,
// requests and responses.
TEST_F(FrameReaderTest, RoundTrips) {
  ASSERT_FALSE(flag::Set("rpc_compress_only_when_congested", "false"));
  // 300 rows of 6 bytes make 1800 bytes, repeating every seven rows, so that the compressed
  // formats have something to shrink.
  std::string payload;
  for (int i = 0; i < 300; ++i) payload += "row " + std::to_string(i % 7) + ";";
  const struct {
    bool signed_, encrypted;
    int level;
  } kLevels[] = {{false, false, 0}, {true, false, 1}, {true, true, 2}};
  // Two directions, three levels, two tokens and four formats are 48 combinations; the skip below
  // drops 6 of them, which leaves 42 frames.
  for (const bool response : {false, true}) {
    for (const auto& l : kLevels) {
      for (const std::string token : {"", "delegated-token"}) {
        for (const int32_t format : {0, 1, 3, 4}) {
          // Here the token's bytes follow the payload directly. Uncompressed they simply end up as
          // its tail, but behind a compressed payload they would be handed to the decompressor as
          // part of it.
          if (l.level == 0 && !token.empty() && format != 0) continue;  // nothing separates a level-0 token
          SCOPED_TRACE(::testing::Message() << "response=" << response << " level=" << l.level
                                            << " token=" << token << " format=" << format);
          // Writer and reader run on this one thread. That works because a frame of under 2 KB
          // fits in the socket's buffer, so writeRPC can return before anything is read.
          auto [a, b] = socketEnds();
          // The two ends take opposite sides: a response is written by the server side and read by
          // the client side, a request the other way round.
          auto writer = testConn(std::move(a), {.server = response});
          auto reader = testConn(std::move(b), {.server = !response});
          // Raised by hand to the highest format in the loop.
          writer->maxSupportedCompressionFormat.store(4);
          RPC_Request rq = requestHeader(77);
          RPC_Response rs;
          rs.set_id(77);
          rs.set_server_id(9);
          // The request gets a plain pointer and the test keeps the message, because the writer's
          // WirePayLen is read from it again after the frame has been received.
          messagePtr m = msgalloc(0);
          m->signed_ = l.signed_;
          m->encrypted = l.encrypted;
          if (!token.empty()) m->delegationToken = byteView::of(token);
          writeRPCReq req{.msg = m.get(), .payBytes = payload, .payloadFormat = format};
          req.hdr = response ? static_cast<google::protobuf::MessageLite*>(&rs) : &rq;
          writeRPCResp sent = writeRPC(writer.get(), core::Context::Background(), req);
          ASSERT_FALSE(sent.st) << sent.st.Message();

          RPC_Request gotRq;
          RPC_Response gotRs;
          google::protobuf::MessageLite* into = response ? static_cast<google::protobuf::MessageLite*>(&gotRs) : &gotRq;
          readRPCReq r = startReadRPC(*reader, into);
          ASSERT_FALSE(r.err) << r.err.Message();
          EXPECT_EQ(r.n, sent.n);
          auto [got, err] = finishReadRPC(*reader, r);
          ASSERT_FALSE(err) << err.Message();
          ASSERT_NE(got, nullptr);
          // Stage two has handed the message over, so the request no longer holds it and there is
          // one owner to free it.
          EXPECT_EQ(r.msg, nullptr);
          const bool tokenCut = l.level > 0 && !token.empty();
          // At level 0 nothing tells the reader where the token begins, so it stays in the
          // payload: 1800 bytes plus the 15 of "delegated-token" make 1815. At levels 1 and 2 the
          // token is cut off and the payload is back to 1800.
          const std::string want = l.level == 0 ? payload + token : payload;
          EXPECT_EQ(got->pay.text(), want);
          EXPECT_EQ(got->delegationToken.text(), tokenCut ? token : "");
          EXPECT_EQ(got->checksum, l.level == 0);
          EXPECT_EQ(got->wireSecurityLevel, l.level);
          EXPECT_EQ(got->signed_, l.level > 0);
          EXPECT_EQ(got->encrypted, l.level == 2);
          ASSERT_TRUE(got->hd.Pay.has_value());
          EXPECT_EQ(*got->hd.Pay, want);
          // PayLen is the length after decompression, while WirePayLen is the length as sent and
          // so has to agree with what the writer recorded.
          EXPECT_EQ(got->hd.PayLen, static_cast<int64_t>(want.size()));
          EXPECT_EQ(got->hd.WirePayLen, m->hd.WirePayLen);
          EXPECT_EQ(got->hd.WireLen, sent.n);
          if (response) {
            EXPECT_EQ(gotRs.id(), 77u);
            EXPECT_EQ(gotRs.server_id(), 9u);
            // The declared size is that of the payload without the token: 1800 even where the
            // reader ends up with 1815 bytes.
            EXPECT_EQ(gotRs.original_payload_size(), static_cast<int32_t>(payload.size()));
          } else {
            EXPECT_EQ(gotRq.id(), 77u);
            EXPECT_EQ(gotRq.method(), "Svc.Read");
            EXPECT_EQ(gotRq.original_payload_size(), static_cast<int32_t>(payload.size()));
          }
          msgfree(got);
        }
      }
    }
  }
}

// Frames of the test codec read back whole at every level.
TEST_F(FrameReaderTest, CodecFramesReadBack) {
  const std::string payload = "codec payload";
  for (int level = 0; level <= 2; ++level) {
    SCOPED_TRACE(level);
    wire w = wirePair();
    RPC_Request full = requestHeader(5);
    std::string token;
    if (level > 0) {
      token = "tok";
      full.mutable_sec_header()->set_session_id(rillet::kTestSessionID);
      full.mutable_sec_header()->set_delegation(static_cast<int32_t>(token.size()));
      if (level == 2) full.mutable_sec_header()->set_protection_type(RPC_SecurityHeader::INTEGRITY_AND_PRIVACY);
    }
    // The clear header has no method, so in the level 2 frame "Svc.Read" can reach the caller's
    // header only through the decrypted one. Its type is unset and reads as 0, the same as
    // REQUEST, so the two headers still name the same call.
    RPC_Request clear;
    clear.set_id(5);
    *clear.mutable_sec_header() = full.sec_header();
    // Encodes with the connection's own security layer, to which the wire holds a plain pointer;
    // the connection owns it and must outlive its use.
    send(w, rillet::encodeFrame(level, full, payload, token, *w.sec, &clear));
    RPC_Request got;
    readRPCReq r = startReadRPC(*w.c, &got);
    ASSERT_FALSE(r.err) << r.err.Message();
    auto [m, err] = finishReadRPC(*w.c, r);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(m->pay.text(), payload);
    EXPECT_EQ(m->delegationToken.text(), token);
    EXPECT_EQ(got.method(), "Svc.Read");
    EXPECT_EQ(m->wireSecurityLevel, level);
    msgfree(m);
  }
}

// Every failure: bytes consumed, error, ERROR line; no message survives.
TEST_F(FrameReaderTest, FailureTable) {
  const std::string good = [] {
    rillet::testSecurity sec;
    return rillet::encodeFrame(0, requestHeader(1), std::string(100, 'x'), "", sec);
  }();
  std::string flippedPayload = good;
  flippedPayload.back() = static_cast<char>(flippedPayload.back() ^ 1);
  const std::string ad = headerChecksumFrame(requestHeader(2), "payload");
  std::string adFlippedHeader = ad;
  // Skips the 12-byte preamble and the 6-byte prefix: offset 19 is the second byte of the header.
  // Flipping a bit keeps all lengths right, so the checksum is what refuses the frame.
  adFlippedHeader[12 + 6 + 1] = static_cast<char>(adFlippedHeader[12 + 6 + 1] ^ 1);
  std::string adFlippedPayload = ad;
  // Turns the final "d" (0x64) into "e" (0x65). The frame is still accepted, with "payloae" as its
  // payload, since this checksum leaves the payload out.
  adFlippedPayload.back() = static_cast<char>(adFlippedPayload.back() ^ 1);
  std::string badCheck = rillet::encodePreamble(5, 7);
  // Bytes 8 to 11 of the preamble are the check over the two lengths. The altered word is read
  // back because the ERROR line prints it after the lengths.
  badCheck[8] = static_cast<char>(badCheck[8] ^ 1);
  const uint32_t badK = frametest::le32(badCheck.substr(8, 4));
  // Only both lengths all ones with a bad check are a stray pre-authentication packet.
  std::string oneAllOnes = rillet::encodePreamble(0xFFFFFFFFu, 7);
  // The length of 0xFFFFFFFF is also far over the limit, yet the expected error is the corrupted
  // check: the check comes first, as lengths that fail it mean nothing.
  oneAllOnes[8] = static_cast<char>(oneAllOnes[8] ^ 1);
  const uint32_t oneAllOnesK = frametest::le32(oneAllOnes.substr(8, 4));
  // The header part starts like a checksum prefix but is one byte short of its 6. It is refused
  // with the checksum error and no ERROR line, there being no sum to report. The length argument
  // keeps the zero bytes in the string.
  const std::string shortAd = rillet::encodePreamble(5, 0) + std::string("\xAD\x01\x00\x00\x00", 5);
  // Two bytes that parse as field 1 with the value 1. A header part this short is taken as a bare
  // header, so the frame passes and its checksum mark stays false.
  const std::string tiny = rillet::encodePreamble(2, 1) + std::string("\x08\x01", 2) + "p";
  // A layer of the table's own. The frames it signs or encrypts are read by a different instance
  // inside each case's connection, so the two have to agree.
  rillet::testSecurity sec;
  const std::string shortSigned = [&] {
    const std::string h = signedHeader(3, std::nullopt).SerializeAsString();
    return rillet::encodePreamble(static_cast<uint32_t>(h.size()), 10) + h + std::string(10, 's');
  }();
  const std::string otherId = [&] {
    // The encrypted header carries id 2 and the clear one id 1, so the error reads {0 2} != {0 1},
    // with the decrypted identity first.
    RPC_Request full = signedHeader(2, std::nullopt), clear;
    full.mutable_sec_header()->set_protection_type(RPC_SecurityHeader::INTEGRITY_AND_PRIVACY);
    clear.set_id(1);
    *clear.mutable_sec_header() = full.sec_header();
    return rillet::encodeFrame(2, full, "p", "", sec, &clear);
  }();
  const std::string badVarint = [&] {
    RPC_Request clear = signedHeader(4, std::nullopt);
    clear.mutable_sec_header()->set_protection_type(RPC_SecurityHeader::INTEGRITY_AND_PRIVACY);
    const std::string h = clear.SerializeAsString();
    // Each 0xFF byte says that another byte follows, so the varint for the header size runs out of
    // input before it ends. Decryption succeeds and the failure comes from what was decrypted.
    std::string data;
    (void)sec.Encrypt(data, std::string(3, '\xff'));
    return rillet::encodePreamble(static_cast<uint32_t>(h.size()), static_cast<uint32_t>(data.size())) + h + data;
  }();
  // The token argument is empty, so the declared delegation cuts into the payload's own tail: 2
  // leaves "123" as payload and "45" as token. Values from 0 to 5 fit; -1 and 6 are refused.
  auto delegated = [&](int32_t d) { return rillet::encodeFrame(1, signedHeader(6, d), "12345", "", sec); };
  // A peer that declares too small a payload size.
  const std::string understated = [&] {
    // The checksum and the compressed data are both good; only the declared size is wrong. The 100
    // decoded bytes would pass the limit of 10 taken from the header, and decompression stops
    // there.
    RPC_Request hdr = requestHeader(7);
    hdr.set_payload_format(rpctypes::ZstdCompressed);
    hdr.set_original_payload_size(10);
    const std::string plain(100, 'u');
    // The string starts at zstd's worst-case size so that compression has room, then shrinks to
    // the length actually produced.
    std::string packed(ZSTD_compressBound(plain.size()), '\0');
    packed.resize(ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), 1));
    return rillet::encodeFrame(0, hdr, packed, "", sec);
  }();

  // The error is matched as the end of the text, as a status may put its own words in front. A
  // logged entry of "*adler32" stands for a line whose numbers are not spelled out. The checksum,
  // payload and token columns count only for rows that succeed.
  const struct {
    const char* name;
    std::string bytes;
    int64_t n;  // -1: the whole frame
    std::string err;  // "" for success
    std::vector<std::string> logged;
    bool checksum;
    std::string payload, token;
  } kCases[] = {
      {"stray pre-authentication packet", std::string(8, '\xff') + le32s(20), 12, "unexpected auth message", {}, false, "", ""},
      {"preamble check off by one bit", badCheck, 12, "header lengths corrupted",
       {"RPC: bad length checksum: 5 7 " + std::to_string(badK)}, false, "", ""},
      {"bad check with one length all ones", oneAllOnes, 12, "header lengths corrupted",
       {"RPC: bad length checksum: 4294967295 7 " + std::to_string(oneAllOnesK)}, false, "", ""},
      {"header above the limit", rillet::encodePreamble(0x80000000u, 0), 12, "message too long", {}, false, "", ""},
      {"frame above the limit", rillet::encodePreamble(0x7FFFFFF0u, 8), 12, "message too long", {}, false, "", ""},
      // Summed in 32 bits the two lengths would be a 16-byte frame; the bytes
      // after the preamble stay unread.
      {"lengths summing past 32 bits", rillet::encodePreamble(0xFFFFFFF0u, 0x20) + std::string(16, 'x'), 12,
       "message too long", {}, false, "", ""},
      {"frame above the peer limit", rillet::encodePreamble(10, static_cast<uint32_t>(maxPeerMessageSize) - 9), 12,
       core::Sprintf("rpc: peer's %d-byte frame exceeds the limit of %d bytes", maxPeerMessageSize + 1,
                     maxPeerMessageSize),
       {}, false, "", ""},
      {"payload decoding past the size its header declares", understated, -1,
       "rpc: decompressed payload exceeds its limit of 10 bytes", {}, false, "", ""},
      {"level 0, flipped payload byte", flippedPayload, -1, "header/payload checksum mismatch", {"*adler32"}, false, "", ""},
      {"0xAD, flipped header byte", adFlippedHeader, -1, "header/payload checksum mismatch", {"*adler32"}, false, "", ""},
      {"0xAD, flipped payload byte", adFlippedPayload, -1, "", {}, true, "payloae", ""},
      {"0xAD header part of 5 bytes", shortAd, -1, "header/payload checksum mismatch", {}, false, "", ""},
      // The prefix alone: an empty header, whose Adler-32 is 1.
      {"0xAD header part of its 6-byte prefix",
       rillet::encodePreamble(6, 1) + std::string("\xAD\x00\x01\x00\x00\x00p", 7), -1, "", {}, true, "p", ""},
      {"header part under 5 bytes", tiny, -1, "", {}, false, "p", ""},
      {"signed data part under the signature", shortSigned, -1,
       "rpc: 10-byte signed payload shorter than 32-byte signature", {}, false, "", ""},
      {"decrypted header names another call", otherId, -1,
       "rpc: encrypted message header does not match plaintext message header: {0 2} != {0 1}", {}, false, "", ""},
      {"delegation 0", delegated(0), -1, "", {}, false, "12345", ""},
      {"delegation of the whole payload", delegated(5), -1, "", {}, false, "", "12345"},
      {"delegation 2", delegated(2), -1, "", {}, false, "123", "45"},
      {"negative delegation", delegated(-1), -1, "rpc: invalid value for delegation byte size -1 (payload size: 5)",
       {}, false, "", ""},
      {"delegation beyond the payload", delegated(6), -1,
       "rpc: invalid value for delegation byte size 6 (payload size: 5)", {}, false, "", ""},
      {"bad varint in a privacy frame", badVarint, -1,
       "rpc: could not parse varint header size in encrypted payload", {}, false, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Several rows expect an ERROR line within the same second; without the reset the
    // once-a-second limit would hold back the later ones.
    internal::resetBadFrameLogForTest();
    // A new connection for every row, since a refused frame can leave unread bytes behind, as the
    // row with 16 bytes after its preamble does.
    wire w = wirePair();
    send(w, c.bytes);
    RPC_Request hdr;
    readRPCReq r = startReadRPC(*w.c, &hdr);
    EXPECT_EQ(r.n, c.n >= 0 ? c.n : static_cast<int64_t>(c.bytes.size()));
    // Called even when stage one has failed: its error then comes back from here with no message,
    // so a caller can check for errors in this one place.
    auto [m, err] = finishReadRPC(*w.c, r);
    EXPECT_EQ(r.msg, nullptr);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      const std::string text = err.Message();
      EXPECT_TRUE(text.size() >= c.err.size() && text.compare(text.size() - c.err.size(), c.err.size(), c.err) == 0)
          << text;
    }
    // Matching text is not enough for the fixed errors: a row whose text ends one of them must
    // return that very status. Rows starting with "rpc: " have their text built with numbers and
    // are left out.
    for (const core::Error* fixed : {&errUnexpectedAuth(), &errLengthChecksum(), &errMessageTooLong(), &errChecksum()}) {
      if (fixed->Message().ends_with(c.err) && !c.err.empty() && c.err.rfind("rpc: ", 0) != 0) {
        EXPECT_EQ(err, *fixed);
      }
    }
    if (c.err.empty()) {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->checksum, c.checksum);
      EXPECT_EQ(m->pay.text(), c.payload);
      EXPECT_EQ(m->delegationToken.text(), c.token);
      msgfree(m);
    } else {
      EXPECT_EQ(m, nullptr);
      EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::Unreachable) || err.Message().rfind("rpc: ", 0) == 0);
    }
    std::vector<std::string> logged = frametest::capturedErrors().Take();
    // Stops here on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(logged.size(), c.logged.size());
    for (size_t i = 0; i < logged.size(); ++i) {
      if (c.logged[i] == "*adler32") {
        EXPECT_EQ(logged[i].rfind("RPC: bad adler32 checksum: 0x", 0), 0u) << logged[i];
      } else {
        EXPECT_EQ(logged[i], c.logged[i]);
      }
    }
  }
}

// Read errors: before the preamble and in the body.
TEST_F(FrameReaderTest, ReadErrors) {
  wire w = wirePair();
  w.peer->Close();
  RPC_Request hdr;
  readRPCReq r = startReadRPC(*w.c, &hdr);
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(rpcstatus::IsCode(r.err, rpcstatus::Unreachable));

  wire cut = wirePair();
  // Announces 104 bytes and sends 3 before closing. The count stays at 12: a body that was not
  // read whole is not added to it.
  send(cut, rillet::encodePreamble(4, 100) + "abc");
  cut.peer->Close();
  r = startReadRPC(*cut.c, &hdr);
  EXPECT_EQ(r.n, 12);
  EXPECT_TRUE(rpcstatus::IsCode(r.err, rpcstatus::Unreachable));
  EXPECT_EQ(r.msg, nullptr);
}

// A peer that announces a frame of the largest size taken and sends 1 MiB:
// we hold no more than twice what arrived.
TEST_F(FrameReaderTest, AnnouncedLargeFrameHoldsOnlyWhatArrived) {
  constexpr size_t kAnnounced = maxPeerMessageSize, kSent = 1 << 20;
  wire w = wirePair();
  // A megabyte can be more than the socket holds, so the peer writes on its own thread while this
  // one reads; on a single thread the write could wait forever.
  std::thread peer([&] {
    send(w, rillet::encodePreamble(0, kAnnounced) + std::string(kSent, 'z'));
    w.peer->Close();
  });
  RPC_Request hdr;
  readRPCReq r = startReadRPC(*w.c, &hdr);
  // A read that stopped early must not leave the peer's write waiting.
  w.c->close();
  peer.join();
  EXPECT_EQ(r.n, 12);
  EXPECT_TRUE(rpcstatus::IsCode(r.err, rpcstatus::Unreachable));
  // A frame of exactly the peer limit is read, up to where the peer stopped.
  EXPECT_TRUE(r.err.Message().ends_with("unexpected EOF")) << r.err.Message();
  // The buffer doubles only once it is full, so its capacity stays between the 1 MiB that arrived
  // and 2 MiB, however much was announced.
  EXPECT_GE(internal::bodyCapacityAtFailureForTest(), kSent);
  EXPECT_LE(internal::bodyCapacityAtFailureForTest(), 2 * kSent);
}

// A peer sending bad frames without end: each is counted, their records
// come at most once a second.
TEST_F(FrameReaderTest, BadFrameRecordsAreLimitedAndCounted) {
  core::FakeClock clock;
  internal::resetBadFrameLogForTest();
  std::string badCheck = rillet::encodePreamble(5, 7);
  badCheck[8] = static_cast<char>(badCheck[8] ^ 1);
  // The count runs from process start and includes frames of earlier tests, so the test compares
  // differences.
  const int64_t before = badFramesSeen();
  auto readBad = [&] {
    wire w = wirePair();
    send(w, badCheck);
    RPC_Request hdr;
    EXPECT_EQ(startReadRPC(*w.c, &hdr).err, errLengthChecksum());
  };
  // The fake clock stands still here, so five bad frames fall into one second and leave one
  // record. One second later three more leave a second record, while the count has gone up by all
  // 8.
  for (int i = 0; i < 5; ++i) readBad();
  EXPECT_EQ(frametest::capturedErrors().Take().size(), 1u);
  clock.Advance(std::chrono::seconds(1));
  for (int i = 0; i < 3; ++i) readBad();
  EXPECT_EQ(frametest::capturedErrors().Take().size(), 1u);
  EXPECT_EQ(badFramesSeen(), before + 8);
}

// The requested level only lowers what the frame had.
TEST_F(FrameReaderTest, RequestedLevelTable) {
  // With the flag on, a request of 1 clears both marks, 2 keeps the signature alone, 3 keeps what
  // the frame had, and 0 or none changes nothing. So type 1 with request 2 ends signed but not
  // encrypted, and type 0 with request 3 stays merely signed. With the flag off the request is
  // ignored.
  const struct {
    const char* flag;
    std::optional<int32_t> pt, r;
    bool signed_, encrypted;
    int32_t level;
  } kCases[] = {
      {"true", 1, 1, false, false, 2},
      {"true", 0, 3, true, false, 1},
      {"true", std::nullopt, std::nullopt, true, false, 1},
      {"true", 1, 0, true, true, 2},
      {"true", 1, 2, true, false, 2},
      {"true", 1, 3, true, true, 2},
      {"false", 1, 1, true, true, 2},
      {"false", 0, 3, true, false, 1},
      {"false", std::nullopt, 1, true, false, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.flag << " pt=" << c.pt.value_or(-1) << " r=" << c.r.value_or(-1));
    ASSERT_FALSE(flag::Set("rpc_peer_use_requested_security_level", c.flag));
    RPC_SecurityHeader sec;
    sec.set_session_id(1);
    // Unset fields are left out of the header instead of being written as 0, so that absence is
    // tested as an input of its own.
    if (c.pt) sec.set_protection_type(*c.pt);
    if (c.r) sec.set_requested_protection_type(*c.r);
    message m;
    setMsgSecurity(m, sec);
    EXPECT_EQ(m.signed_, c.signed_);
    EXPECT_EQ(m.encrypted, c.encrypted);
    // The level records how the frame travelled and stays 2 even in the row where the request
    // removed both marks.
    EXPECT_EQ(m.wireSecurityLevel, c.level);
  }
}

}  // namespace
}  // namespace rpc
