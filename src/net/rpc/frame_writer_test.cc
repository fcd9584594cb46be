// The frame writer: frames of the three protection levels written on a
// socket pair and taken apart by the independent test codec, the payload
// formats, the requested protection a request reports, the logging copy and
// the failures of packing.
#include "net/rpc/frame_writer.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/verbosity.h"
#include "core/fake_clock.h"
#include "net/rpc/call_hooks.h"
#include "net/rpc/congestion_monitor.h"
#include "net/rpc/frame_test_support.h"
#include "net/rpc/redact_header.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "testing/rillet/frame_codec.h"

namespace rpc {
namespace {

using frametest::wire;
using frametest::le32;
using frametest::wirePair;

// The test layer, with switches that make signing or encrypting fail.
class failingSecurity final : public AuthInfo {
 public:
  // Both are off by default, so an untouched layer does just what inner_ does. Each is checked
  // before inner_ is called, so a refused call leaves dst as it was.
  bool failSign = false, failEncrypt = false;

  std::pair<CheckCallResult, core::Error> CheckCall(const InboundCall* c, std::string_view s, const CallDesc* d,
                                                    bool u) override {
    return inner_.CheckCall(c, s, d, u);
  }
  core::Error ClientHandshake(AuthIO& io) override { return inner_.ClientHandshake(io); }
  core::Error Decrypt(std::string& dst, std::string_view c) override { return inner_.Decrypt(dst, c); }
  core::Error DecryptWithPeer(std::string& dst, std::string_view c, int64_t n, const rpctypes::Peer& p) override {
    return inner_.DecryptWithPeer(dst, c, n, p);
  }
  core::Result<std::string> DelegationToken(const rpctypes::Peer& p) override { return inner_.DelegationToken(p); }
  // At level 1 packRPC calls this for the request's extensions alone, and not at all when the
  // request has none. At level 2 it seals the whole data part.
  core::Error Encrypt(std::string& dst, std::string_view plaintext) override {
    if (failEncrypt) return core::New("encrypt refused");
    return inner_.Encrypt(dst, plaintext);
  }
  rpctypes::Peer* MutableRemotePeer() override { return inner_.MutableRemotePeer(); }
  // The one override that neither asks inner_ nor has a switch; it gives an empty name.
  std::string NextProtocol() override { return {}; }
  std::string Protocol() override { return inner_.Protocol(); }
  rpctypes::Peer RemotePeer() override { return inner_.RemotePeer(); }
  core::Error ServerHandshake(AuthIO& io) override { return inner_.ServerHandshake(io); }
  uint64_t SessionID() override { return inner_.SessionID(); }
  // At level 1 packRPC signs after the extensions have already been replaced by their encrypted
  // form, so a refusal here leaves packing at a point where the caller's header still has to be
  // put back.
  core::Error Sign(std::string& dst, std::string_view text) override {
    if (failSign) return core::New("sign refused");
    return inner_.Sign(dst, text);
  }
  // Still answers when failSign is set, so packRPC sizes its buffer as usual and the failure comes
  // from Sign alone.
  int64_t SignatureLen() override { return inner_.SignatureLen(); }
  bool UpgradeSecurityLevelToPrivacy(bool s) override { return inner_.UpgradeSecurityLevelToPrivacy(s); }
  core::Error Verify(std::string_view sig, std::string_view text) override { return inner_.Verify(sig, text); }
  core::Result<rpctypes::Peer> VerifyDelegationToken(std::string_view t) override {
    return inner_.VerifyDelegationToken(t);
  }

 private:
  rillet::testSecurity inner_;
};

// Sets no security header, payload size or format, so whatever of these a test finds in the
// decoded frame was put there by the writer.
RPC_Request request(uint64_t id) {
  RPC_Request r;
  r.set_type(RPC_Request::REQUEST);
  r.set_id(id);
  r.set_method("Svc.Method");
  return r;
}

// A frame taken apart by the test codec, with its parsed request header.
struct readBack {
  rillet::decodedFrame f;
  RPC_Request header;
  // Stays false unless the frame was decoded and its header parsed; check it before using the
  // other two fields.
  bool ok = false;
};

// The ASSERT macros return void and can't be used in a function with a result, so a failure is
// recorded and shown by `ok`, which callers assert. Decoding uses a testSecurity of its own, not
// the connection's layer.
readBack decodeRequest(const std::string& frame) {
  readBack out;
  rillet::testSecurity sec;
  core::Result<rillet::decodedFrame> f = rillet::decodeFrame(frame, RPC_Request(), sec);
  if (!f.ok()) {
    ADD_FAILURE() << f.error().Message();
    return out;
  }
  out.f = *f;
  out.ok = out.header.ParseFromString(out.f.header);
  EXPECT_TRUE(out.ok);
  return out;
}

class FrameWriterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitRpc();
    frametest::capturedErrors();
  }
  // Tests compare the whole list of captured lines, so lines left by an earlier test must be
  // dropped first.
  void SetUp() override { frametest::capturedErrors().Take(); }
  void TearDown() override {
    // The monitor is held by pointer and belongs to the test body, which has ended by now.
    // Clearing it keeps the next test's packRPC from asking a destroyed object.
    internal::setCongestionMonitorForTest(nullptr);
    // flag::Set returns an error that is false on success, hence EXPECT_FALSE. Flags and
    // LogPrivatePayloads() are shared by the whole process, so a value left by one test would
    // change the frames of the next.
    EXPECT_FALSE(flag::Set("rpc_compress_only_when_congested", "true"));
    EXPECT_FALSE(flag::Set("rpc_send_requested_security_level", "false"));
    LogPrivatePayloads() = false;
  }

  // Writes one frame on w and reads it back whole from the peer end.
  static std::string writeAndRead(wire& w, writeRPCReq& req, writeRPCResp* out = nullptr) {
    writeRPCResp resp = writeRPC(w.c.get(), core::Context::Background(), req);
    EXPECT_FALSE(resp.st) << resp.st.Message();
    // A write that timed out leaves `st` empty and `n` at 0, so the status check above would let
    // it through; this one catches it. `n` includes the 12-byte preamble, so a real frame is
    // longer than that.
    EXPECT_GT(resp.n, 12);
    if (out != nullptr) *out = resp;
    return w.read(static_cast<size_t>(resp.n));
  }
};

// Each level, decoded from the other end of the socket: lengths, checksum,
// signature, encryption, token and the fields the writer sets.
TEST_F(FrameWriterTest, LayoutRows) {
  // The expected level follows writeRPC's rule: encrypted gives 2, otherwise signed gives 1,
  // otherwise 0. The row with both flags shows that encryption wins over signing.
  const struct {
    const char* name;
    bool signed_, encrypted;
    size_t payload;
    std::string token;
    int level;
  } kCases[] = {
      {"level 0 empty", false, false, 0, "", 0},
      {"level 0 payload", false, false, 1000, "", 0},
      {"level 1 token", true, false, 100, "0123456789", 1},
      {"level 1 no token", true, false, 64, "", 1},
      {"level 2 token", true, true, 300, "tok", 2},
      {"level 2 empty", false, true, 0, "", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    wire w = wirePair();
    RPC_Request hdr = request(42);
    // Set in each row because the levels treat it differently: level 0 sends it as it is, level 1
    // encrypts this field alone, and level 2 leaves it plain inside the sealed data part but drops
    // it from the clear header.
    hdr.set_encrypted_extensions("secret-ext");
    const std::string payload(c.payload, 'p');
    messagePtr m = msgalloc(0);
    m->signed_ = c.signed_;
    m->encrypted = c.encrypted;
    // The writer tests `present`, not the size. An empty token marked present would still set the
    // delegation field, to 0, and break the has_delegation check below.
    if (!c.token.empty()) m->delegationToken = byteView::of(c.token);
    writeRPCReq req{.msg = m.get(), .hdr = &hdr, .payBytes = payload};
    const std::string frame = writeAndRead(w, req);

    rillet::testSecurity sec;
    core::Result<rillet::decodedFrame> f = rillet::decodeFrame(frame, RPC_Request(), sec);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_EQ(f->level, c.level);
    EXPECT_EQ(f->frameLen, frame.size());
    EXPECT_EQ(f->payload, payload);
    EXPECT_EQ(f->token, c.token);
    EXPECT_EQ(m->wireSecurityLevel, c.level);
    // WireLen is the whole frame, WirePayLen the data part D, and PayLen the plain payload alone.
    // For "level 1 token" PayLen is 100, while D is 100 + 10 + the signature length.
    EXPECT_EQ(m->hd.WireLen, static_cast<int64_t>(frame.size()));
    EXPECT_EQ(m->hd.WirePayLen, f->d);
    EXPECT_EQ(m->hd.PayLen, static_cast<int64_t>(c.payload));
    RPC_Request got;
    ASSERT_TRUE(got.ParseFromString(f->header));
    EXPECT_EQ(got.id(), 42u);
    EXPECT_EQ(got.original_payload_size(), static_cast<int32_t>(c.payload));
    // An uncompressed payload is shown by an absent field: the writer clears it instead of storing
    // the Uncompressed value.
    EXPECT_FALSE(got.has_payload_format());
    EXPECT_EQ(got.has_sec_header(), c.level > 0);
    // The caller's header keeps its extensions as they were.
    EXPECT_EQ(hdr.encrypted_extensions(), "secret-ext");
    switch (c.level) {
      case 0:
        // The 5 is the tag byte plus the four Adler-32 bytes that come before the serialised
        // header at level 0.
        EXPECT_EQ(f->h, 5 + f->header.size());
        EXPECT_EQ(f->d, c.payload);
        // Without payload and token the checksum covers the header alone, so it can be computed
        // here independently. It is stored at offset 13: 12 bytes of preamble, then the tag byte.
        if (c.payload == 0) {
          EXPECT_EQ(frame.size(), 12 + 5 + f->header.size());
          EXPECT_EQ(le32(frame.substr(13, 4)),
                    adler32_z(1, reinterpret_cast<const Bytef*>(f->header.data()), f->header.size()));
        }
        EXPECT_EQ(got.encrypted_extensions(), "secret-ext");
        break;
      case 1: {
        EXPECT_EQ(f->d, c.payload + c.token.size() + rillet::kSignatureLen);
        EXPECT_EQ(got.sec_header().session_id(), rillet::kTestSessionID);
        EXPECT_EQ(got.sec_header().has_delegation(), !c.token.empty());
        // Holds for the row without a token too, since the unset field reads as 0.
        EXPECT_EQ(got.sec_header().delegation(), static_cast<int32_t>(c.token.size()));
        // The type is written at level 2 only; a signed frame leaves it unset.
        EXPECT_FALSE(got.sec_header().has_protection_type());
        // Level 1 carries the extensions encrypted.
        std::string plain;
        ASSERT_FALSE(sec.Decrypt(plain, got.encrypted_extensions()));
        EXPECT_EQ(plain, "secret-ext");
        break;
      }
      case 2: {
        EXPECT_EQ(got.sec_header().protection_type(), RPC_SecurityHeader::INTEGRITY_AND_PRIVACY);
        EXPECT_EQ(got.encrypted_extensions(), "secret-ext");
        // H is the length of the redacted header, the only header part sent in clear. Redacting
        // the decoded full header again must give the same size.
        EXPECT_EQ(f->h, redactHeader(got)->ByteSizeLong());
        RPC_Request clear;
        // The clear part is itself a parseable request: it keeps the id, while the extensions are
        // gone.
        ASSERT_TRUE(clear.ParseFromString(f->headerPart));
        EXPECT_EQ(clear.id(), 42u);
        EXPECT_FALSE(clear.has_encrypted_extensions());
        break;
      }
    }
  }
}

// Level 0: every byte after the prefix is covered by the checksum, every
// preamble byte by the preamble check.
TEST_F(FrameWriterTest, Level0FlipsAreDetected) {
  wire w = wirePair();
  RPC_Request hdr = request(7);
  const std::string payload(1000, 'q');
  messagePtr m = msgalloc(0);
  writeRPCReq req{.msg = m.get(), .hdr = &hdr, .payBytes = payload};
  const std::string frame = writeAndRead(w, req);
  rillet::testSecurity sec;
  ASSERT_TRUE(rillet::decodeFrame(frame, RPC_Request(), sec).ok());
  for (size_t i = 0; i < frame.size(); ++i) {
    // Byte 12 is the tag and bytes 13 to 16 hold the checksum, which covers the frame from offset
    // 17 on.
    if (i >= 12 && i < 17) continue;  // the prefix itself
    std::string bad = frame;
    // Changes the byte by exactly 1, which moves Adler-32's running byte sum by 1 modulo 65521, so
    // no single flip in the covered bytes can leave the checksum equal.
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    core::Result<rillet::decodedFrame> f = rillet::decodeFrame(bad, RPC_Request(), sec);
    ASSERT_FALSE(f.ok()) << "byte " << i;
    // The preamble has its own hash, so damage there must be reported by that check and not by the
    // frame checksum.
    const std::string want = i < 12 ? "preamble check" : "stored checksum";
    EXPECT_NE(f.error().Message().find(want), std::string::npos) << i << ": " << f.error().Message();
  }
}

// A level-1 request's extensions go out encrypted and come back plain (or
// absent) on every return, also when packing fails after the replacement.
TEST_F(FrameWriterTest, EncryptedExtensionsPutBack) {
  const struct {
    const char* name;
    bool present;
    bool failSign, failEncrypt;
  } kCases[] = {
      {"written", true, false, false},
      {"absent stays absent", false, false, false},
      {"signing fails after the replacement", true, true, false},
      {"encryption fails", true, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    wire w = wirePair();
    auto layer = std::make_unique<failingSecurity>();
    // The switches have to be set before the layer is moved into the connection; afterwards
    // `layer` is null.
    layer->failSign = c.failSign;
    layer->failEncrypt = c.failEncrypt;
    w.c->AuthInfo = std::move(layer);
    RPC_Request hdr = request(9);
    if (c.present) hdr.set_encrypted_extensions("plain-ext");
    messagePtr m = msgalloc(0);
    // Signed without encryption gives level 1, the one level at which the writer replaces the
    // request's extensions.
    m->signed_ = true;
    writeRPCReq req{.msg = m.get(), .hdr = &hdr, .payBytes = "body"};
    // Calls writeRPC directly because writeAndRead expects success.
    writeRPCResp resp = writeRPC(w.c.get(), core::Context::Background(), req);
    // The restoring object lives inside packRPC, so the header is back in its old state by the
    // time writeRPC returns, whether or not the frame went out.
    EXPECT_EQ(hdr.has_encrypted_extensions(), c.present);
    EXPECT_EQ(hdr.encrypted_extensions(), c.present ? "plain-ext" : "");
    // A refusing Encrypt matters only when there are extensions: level 1 encrypts nothing else.
    const bool fails = c.failSign || (c.failEncrypt && c.present);
    EXPECT_EQ(resp.encodeFailure, fails);
    if (fails) {
      EXPECT_TRUE(rpcstatus::IsCode(resp.st, rpcstatus::ClientError)) << resp.st.Message();
      // Packing fails before the frame reaches the writer list, so the peer must see no byte.
      EXPECT_EQ(w.pending(), 0u);
      continue;
    }
    rillet::testSecurity sec;
    core::Result<rillet::decodedFrame> f = rillet::decodeFrame(w.read(static_cast<size_t>(resp.n)), RPC_Request(), sec);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    RPC_Request got;
    ASSERT_TRUE(got.ParseFromString(f->header));
    EXPECT_EQ(got.has_encrypted_extensions(), c.present);
    if (c.present) {
      EXPECT_NE(got.encrypted_extensions(), "plain-ext");
      std::string plain;
      ASSERT_FALSE(sec.Decrypt(plain, got.encrypted_extensions()));
      EXPECT_EQ(plain, "plain-ext");
    }
  }
}

// A packing failure: the side's status code, the verbosity-2 ERROR line,
// nothing written; an absent connection.
TEST_F(FrameWriterTest, PackingFailureAndNoConnection) {
  // writeRPC logs the dropped write only at verbosity 2 or higher.
  ASSERT_TRUE(logging::SetVerbosity("2").ok());
  for (const bool server : {false, true}) {
    wire w = wirePair({.server = server});
    auto layer = std::make_unique<failingSecurity>();
    layer->failSign = true;
    w.c->AuthInfo = std::move(layer);
    RPC_Response rs;
    rs.set_id(3);
    RPC_Request rq = request(3);
    messagePtr m = msgalloc(0);
    m->signed_ = true;
    writeRPCReq req{.msg = m.get(), .payBytes = "x"};
    // The two header types don't convert to each other, so one arm is cast to the shared base to
    // give the conditional a single type.
    req.hdr = server ? static_cast<google::protobuf::MessageLite*>(&rs) : &rq;
    writeRPCResp resp = writeRPC(w.c.get(), core::Context::Background(), req);
    EXPECT_TRUE(resp.encodeFailure);
    EXPECT_TRUE(rpcstatus::IsCode(resp.st, server ? rpcstatus::ServerError : rpcstatus::ClientError));
    EXPECT_EQ(resp.n, 0);
    // Take also empties the list, so the second round sees its own line only.
    EXPECT_EQ(frametest::capturedErrors().Take(),
              std::vector<std::string>{w.c->String() + ": dropping a write due to packRPC failure: sign refused"});
  }
  // TearDown does not reset the verbosity, so it is put back here.
  ASSERT_TRUE(logging::SetVerbosity("0").ok());

  RPC_Request rq = request(4);
  messagePtr m = msgalloc(0);
  m->encrypted = true;
  writeRPCReq req{.msg = m.get(), .hdr = &rq};
  writeRPCResp resp = writeRPC(nullptr, core::Context::Background(), req);
  EXPECT_TRUE(rpcstatus::IsCode(resp.st, rpcstatus::Unreachable));
  EXPECT_EQ(resp.st.Message(), rpcstatus::New(rpcstatus::Unreachable, "not connected").Err().Message());
  // The wire level is decided before the connection is checked, so the message carries it even
  // though nothing was packed.
  EXPECT_EQ(m->wireSecurityLevel, 2);
}

// A monitor that read one delta with 1% loss: uncongested.
std::unique_ptr<HostCongestionMonitor> quietMonitor(core::FakeClock& clock) {
  int reads = 0;
  // The replacement lasts until this function returns, so both samples must be taken inside it.
  auto guard = internal::counterFileReadOp().ScopedReplace([&](std::string_view path) -> core::Result<std::string> {
    // Each sample reads two files, so reads 0 and 1 give the zero counters and later reads the
    // raised ones: 1 segment resent against 99 sent, or 1 in 100.
    const bool second = reads++ >= 2;
    if (path == "snmp") {
      return std::string("Tcp: RetransSegs\nTcp: ") + (second ? "1" : "0") + "\n";
    }
    return std::string("TcpExt: TCPSynRetrans TCPDSACKRecv TCPDSACKOfoRecv TCPOrigDataSent\nTcpExt: 0 0 0 ") +
           (second ? "99" : "0") + "\n";
  });
  auto m = makeHostCongestionMonitor(1, "snmp", "netstat", std::chrono::seconds(60));
  // Moves the clock by the same 60 seconds given to the monitor, which brings the second sample
  // while the file reads are still replaced.
  clock.Advance(std::chrono::seconds(60));
  return m;
}

// The format is chosen against the connection's maximum and the congestion
// gate; a compressed frame names its format and plain size.
TEST_F(FrameWriterTest, FormatRows) {
  // Declared before the monitor so that it is destroyed after it.
  core::FakeClock clock;
  std::unique_ptr<HostCongestionMonitor> quiet = quietMonitor(clock);
  ASSERT_EQ(quiet->state(), uncongestedState);
  internal::setCongestionMonitorForTest(quiet.get());
  // Row 1 asks for Zstd on a connection whose maximum is 3 and gets Brotli. Row 2 allows 4, but
  // the gate is on and the host is uncongested, so nothing is compressed. Order matters: the
  // compressed row comes first, so the next one shows that its format is cleared from the shared
  // header.
  const struct {
    const char* gate;
    int32_t max;
    int32_t requested;
    int32_t want;
  } kCases[] = {
      {"false", 3, rpctypes::ZstdCompressed, rpctypes::BrotliCompressed},
      {"true", 4, rpctypes::ZstdCompressed, rpctypes::Uncompressed},
      {"false", 4, rpctypes::Uncompressed, rpctypes::Uncompressed},
  };
  std::string payload;
  // 4000 lines of 7 bytes make 28000 bytes, repeating every 10 lines, so the compressed form is
  // sure to be smaller.
  for (int i = 0; i < 4000; ++i) payload += "line " + std::to_string(i % 10) + "\n";
  // One header for all rows, as a resent request's: each frame names its
  // own format, never one an earlier write left.
  RPC_Request hdr = request(5);
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.gate) + " " + std::to_string(c.requested));
    ASSERT_FALSE(flag::Set("rpc_compress_only_when_congested", c.gate));
    wire w = wirePair();
    w.c->maxSupportedCompressionFormat.store(c.max);
    messagePtr m = msgalloc(0);
    writeRPCReq req{.msg = m.get(), .hdr = &hdr, .payBytes = payload, .payloadFormat = c.requested};
    const std::string frame = writeAndRead(w, req);
    const readBack back = decodeRequest(frame);
    ASSERT_TRUE(back.ok);
    const rillet::decodedFrame* f = &back.f;
    const RPC_Request& got = back.header;
    EXPECT_EQ(got.has_payload_format(), c.want != rpctypes::Uncompressed);
    EXPECT_EQ(got.payload_format(), c.want);
    // The size is that of the plain payload in compressed frames too.
    EXPECT_EQ(got.original_payload_size(), static_cast<int32_t>(payload.size()));
    if (c.want == rpctypes::Uncompressed) {
      EXPECT_EQ(f->payload, payload);
      continue;
    }
    EXPECT_LT(f->payload.size(), payload.size());
    std::string plain(payload.size(), '\0');
    // Goes in as the room in `plain` and comes out as the bytes written. The room is exactly the
    // original size, so longer output would fail to decode.
    size_t n = plain.size();
    ASSERT_EQ(BrotliDecoderDecompress(f->payload.size(), reinterpret_cast<const uint8_t*>(f->payload.data()), &n,
                                      reinterpret_cast<uint8_t*>(plain.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    EXPECT_EQ(plain.substr(0, n), payload);
  }
}

// Every level with every pair of flags; the impossible rows log and give 0.
TEST_F(FrameWriterTest, RequestedProtectionTable) {
  constexpr int32_t kSame = RPC_SecurityHeader::REQUESTED_SAME_AS_PROTECTION_TYPE;
  constexpr int32_t kNone = RPC_SecurityHeader::REQUESTED_NONE;
  constexpr int32_t kIntegrity = RPC_SecurityHeader::REQUESTED_INTEGRITY_ONLY;
  // The order of the checks shows at level 1 with both flags: the signed match returns first, so
  // nothing is logged, though encryption was asked for. Encrypted alone at level 1 is logged as
  // impossible.
  const struct {
    int32_t w;
    bool encrypted, signed_;
    int32_t want;
    bool logs;
  } kCases[] = {
      {0, false, false, kSame, false}, {0, false, true, kSame, true},  {0, true, false, kSame, true},
      {0, true, true, kSame, true},    {1, false, false, kNone, false}, {1, false, true, kSame, false},
      {1, true, false, kSame, true},   {1, true, true, kSame, false},   {2, false, false, kNone, false},
      {2, false, true, kIntegrity, false}, {2, true, false, kSame, false}, {2, true, true, kSame, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.w << " enc=" << c.encrypted << " signed=" << c.signed_);
    EXPECT_EQ(getRequestedProtectionType(c.w, c.encrypted, c.signed_), c.want);
    EXPECT_EQ(frametest::capturedErrors().Take(),
              c.logs ? std::vector<std::string>{"security level should never be lower than requested security level"}
                     : std::vector<std::string>{});
  }

  // A privacy-boosted request reports what it asked for, only with the flag.
  for (const char* send : {"false", "true"}) {
    ASSERT_FALSE(flag::Set("rpc_send_requested_security_level", send));
    for (const bool signed_ : {false, true}) {
      wire w = wirePair();
      RPC_Request hdr = request(6);
      messagePtr m = msgalloc(0);
      // Boosting raises the wire level to 2 while `encrypted` stays false, so what was asked for
      // can be lower than what is sent.
      m->privacyBoosted = true;
      m->signed_ = signed_;
      writeRPCReq req{.msg = m.get(), .hdr = &hdr, .payBytes = "b"};
      const std::string frame = writeAndRead(w, req);
      const readBack back = decodeRequest(frame);
      ASSERT_TRUE(back.ok);
      const RPC_Request& got = back.header;
      EXPECT_TRUE(got.payload_display_when_private());
      // A requested type of 0 would be left out even with the flag on; both results expected here
      // are non-zero, so the flag alone decides.
      EXPECT_EQ(got.sec_header().has_requested_protection_type(), std::string(send) == "true");
      if (std::string(send) == "true") {
        EXPECT_EQ(got.sec_header().requested_protection_type(), signed_ ? kIntegrity : kNone);
      }
    }
  }
}

// The logging copy and the saved payload.
TEST_F(FrameWriterTest, LoggingCopyRows) {
  // The letters repeat every 26 bytes, so a copy starting a few bytes off would differ from the
  // expected text.
  const std::string payload = [] {
    std::string p;
    for (int i = 0; i < 1000; ++i) p.push_back(static_cast<char>('a' + i % 26));
    return p;
  }();
  // The copy is cut only when truncating and the size lies between 0 and the payload length. So
  // 999 cuts 1000 bytes to 999, while 2000 and -1 both keep all 1000.
  const struct {
    const char* name;
    int64_t logSize;
    bool truncate;
    bool encrypted, boosted, logPrivate;
    // 0 means a copy is present but empty, which differs from no copy at all.
    int want;  // -1: none
  } kCases[] = {
      {"truncated", 256, true, false, false, false, 256},
      {"not truncating", 256, false, false, false, false, 1000},
      {"size above the payload", 2000, true, false, false, false, 1000},
      {"size of the payload", 1000, true, false, false, false, 1000},
      {"size one below the payload", 999, true, false, false, false, 999},
      {"size 0 keeps no byte", 0, true, false, false, false, 0},
      {"negative size keeps the whole payload", -1, true, false, false, false, 1000},
      {"encrypted", 256, true, true, false, false, -1},
      {"encrypted, private payloads logged", 256, true, true, false, true, 256},
      {"boosted", 256, true, false, true, false, 256},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Set in each row, since the setting is global and a row that turned it on would otherwise
    // affect the next.
    LogPrivatePayloads() = c.logPrivate;
    wire w = wirePair();
    RPC_Request hdr = request(8);
    messagePtr m = msgalloc(0);
    m->encrypted = c.encrypted;
    m->privacyBoosted = c.boosted;
    // writeRPC normally sets the level from the flags. packRPC is called directly here to choose
    // logSize and truncate, so the level must be set by hand.
    m->wireSecurityLevel = c.encrypted || c.boosted ? 2 : 0;
    writeRPCReq req{.msg = m.get(), .hdr = &hdr, .payBytes = payload, .savePay = true};
    packedFrame p = packRPC(*w.c, core::Context::Background(), req, c.logSize, c.truncate);
    ASSERT_FALSE(p.err) << p.err.Message();
    // The saved copy is whole in each row: neither the truncation nor the rule on private payloads
    // touches it.
    EXPECT_EQ(p.payCopy, payload);
    ASSERT_EQ(m->hd.Pay.has_value(), c.want >= 0);
    if (c.want >= 0) {
      EXPECT_EQ(*m->hd.Pay, payload.substr(0, static_cast<size_t>(c.want)));
    }
  }
}

}  // namespace
}  // namespace rpc
