// Reading and unpacking one frame. Frames up to the largest pool class are
// read into one pooled buffer; larger ones into a buffer that grows as the
// bytes arrive, so a peer that announces a large frame and sends little
// makes us hold only what it sent.
#include "net/rpc/frame_reader.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstring>
#include <optional>
#include <span>

#include "base/log/log.h"
#include "net/rpc/conn.h"
#include "net/rpc/core_flags.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/frame_writer.h"
#include "net/rpc/messageformattingutil/integrity_privacy.h"
#include "net/rpc/payload_compression.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcdefaults/rpcdefaults.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/hash/hash.h"
#include "util/rate/sometimes.h"

namespace rpc {
namespace {

// Bodies above the largest pool class grow from this size, doubling.
constexpr size_t kPooledBodyLimit = initialMsgBufSize << (numBufSizes - 1);
// 64 << 10 is 65536 bytes, the most that is set aside for a large frame before any of its body has
// arrived.
constexpr size_t kFirstGrowingBody = 64 << 10;

// A peer can send nothing but bad frames: their records come at most once
// a second, and every one is counted.
constexpr core::Duration kBadFrameLogEvery = std::chrono::seconds(1);

// The limiter sits behind a pointer so that a test can swap in a fresh one. The pointer itself is
// not synchronised, so a swap must not overlap with a frame being logged.
std::unique_ptr<rate::Sometimes>& badFrameLimiter() {
  static auto* slot = new std::unique_ptr<rate::Sometimes>(
      std::make_unique<rate::Sometimes>(rate::Sometimes::Rules{.Interval = kBadFrameLogEvery}));
  return *slot;
}

// Counts what goes through logBadFrame: a preamble hash or an adler32 sum that does not match.
// Frames refused for their size are not included.
std::atomic<int64_t>& badFrames() {
  static std::atomic<int64_t> seen{0};
  return seen;
}

template <typename... Args>
void logBadFrame(logging::FormatAt format, const Args&... args) {
  // Counted before the limiter is asked, so frames whose record is dropped are included. Relaxed
  // order is enough because no other data is published through the counter.
  badFrames().fetch_add(1, std::memory_order_relaxed);
  badFrameLimiter()->Do([&] { logging::Errorf(format, args...); });
}

// The buffer capacity reached by the latest large body whose read failed, kept so that a test can
// check how little was allocated.
std::atomic<size_t>& bodyCapacityAtFailure() {
  static std::atomic<size_t> capacity{0};
  return capacity;
}

}  // namespace

// Shifts make the result independent of the host's byte order and of the alignment of `p`. Each
// byte is widened first, since shifting a promoted int by 24 could reach its sign bit. The bytes
// 10 02 00 00 (hex) give 0x210, which is 528.
uint32_t readLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Made anew for each frame because the message carries its size, so it cannot be matched by
// identity like the fixed statuses.
core::Error errFrameOverLimit(uint64_t total) {
  return rpcstatus::New(rpcstatus::Unreachable,
                        core::Sprintf("rpc: peer's %d-byte frame exceeds the limit of %d bytes", total,
                                      maxPeerMessageSize))
      .Err();
}

core::Error unreachableStatus(const core::Error& err) {
  return rpcstatus::Default(err, rpcstatus::Unreachable)->Err();
}

// Fills `out` completely or fails; one Read may deliver only a part. An empty `out` succeeds
// without reading, which is how a frame with no body passes.
core::Error readFull(connReadWriteWatcher& r, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto [n, err] = r.Read(out.subspan(got));
    got += n;
    // Checked before the error, so that a Read which delivers the last bytes together with an
    // error still succeeds.
    if (got == out.size()) return {};
    // An end of stream before the first byte is passed on as it is, so a peer that closed between
    // frames can be told from one that stopped midway.
    if (err) return got > 0 && err == netSocket::ErrEOF() ? core::New("unexpected EOF") : err;
    if (n == 0) return core::New("unexpected EOF");
  }
  return {};
}

// Reads `total` bytes into a buffer that doubles only once it is full. With `first` at 64 KiB and
// a total of 300 KiB it asks for 64, 128, 256 and then 300 KiB. `first` must be above zero, since
// doubling nothing makes no room.
core::Error readGrowing(connReadWriteWatcher& r, buffer& body, size_t total, size_t first) {
  body = buffer::make(0, std::min(total, first));
  while (body.size() < total) {
    if (body.size() == body.capacity()) {
      buffer bigger = buffer::make(body.size(), std::min(total, 2 * body.capacity()));
      std::memcpy(bigger.data(), body.data(), body.size());
      body = std::move(bigger);
    }
    const size_t at = body.size();
    // The bytes land beyond the current size and the resize then takes them in, so resizing within
    // the capacity must leave the storage in place.
    auto [n, err] = r.Read({body.data() + at, body.capacity() - at});
    body.resize(at + n);
    if (body.size() == total) break;
    // Unlike in readFull, an end of stream is unexpected even before the first byte, because the
    // preamble has already announced this body.
    if (err || n == 0) return err && err != netSocket::ErrEOF() ? err : core::New("unexpected EOF");
  }
  return {};
}

namespace {

core::Error parseError(const google::protobuf::MessageLite& hdr) {
  return core::Errorf("proto: cannot parse %s: missing required fields: %s", hdr.GetTypeName(),
                      hdr.InitializationErrorString());
}

// Null when the header has no security part or is of neither type; finishUnpackRPC then treats the
// frame as level 0.
const RPC_SecurityHeader* securityHeader(const google::protobuf::MessageLite& hdr) {
  if (const auto* rq = dynamic_cast<const RPC_Request*>(&hdr)) return rq->has_sec_header() ? &rq->sec_header() : nullptr;
  if (const auto* rs = dynamic_cast<const RPC_Response*>(&hdr)) return rs->has_sec_header() ? &rs->sec_header() : nullptr;
  return nullptr;
}

// Level 2: the data part decrypted in place and split; the full header
// replaces the clear one and must name the same frame.
core::Error unpackPrivacy(conn& c, message& m, google::protobuf::MessageLite& hdr, int64_t d) {
  std::string plain;
  rpctypes::Peer none;
  rpctypes::Peer* peer = c.MutableRemotePeer();
  if (core::Error err = c.DecryptWithPeer(plain, m.pay.text(), d, peer != nullptr ? *peer : none)) return err;
  const size_t at = static_cast<size_t>(m.pay.data - m.buf.data());
  // The plaintext goes over the ciphertext if it fits between the payload's offset and the
  // buffer's capacity, else into a new buffer. Either way the old `m.hdr` and `m.pay` no longer
  // describe the contents until they are set again below.
  if (plain.size() <= m.buf.capacity() - at) {
    m.buf.resize(at + plain.size());
    std::memcpy(m.buf.data() + at, plain.data(), plain.size());
  } else {
    m.buf = buffer::make(plain.size(), plain.size());
    std::memcpy(m.buf.data(), plain.data(), plain.size());
  }
  // In both cases the plaintext is the tail of the buffer. For 100 bytes written at offset 40 this
  // gives 140 - 100 = 40, and for a new buffer 0.
  const size_t start = m.buf.size() - plain.size();
  const std::string_view text(reinterpret_cast<const char*>(m.buf.data() + start), plain.size());
  const messageformattingutil::integrityPrivacyParts parts = messageformattingutil::ParseMessageIntegrityPrivacy(text);
  if (parts.err) return core::Errorf("rpc: %v", parts.err);
  m.hdr = byteView::of(m.buf, start + static_cast<size_t>(parts.header.data() - text.data()), parts.header.size());
  m.pay = byteView::of(m.buf, start + static_cast<size_t>(parts.payload.data() - text.data()), parts.payload.size());
  // Saved before parsing, which clears `hdr` and fills it from the decrypted header. The
  // comparison ties the two together: without it, a payload could be delivered under a type or ID
  // other than the one encrypted with it.
  const msgHdr clear = getHdr(hdr);
  if (core::Error err = parseMessage(hdr, m.hdr.data, m.hdr.size)) return err;
  const msgHdr full = getHdr(hdr);
  if (!(full == clear)) {
    return core::Errorf("rpc: encrypted message header does not match plaintext message header: %v != %v", full, clear);
  }
  return {};
}

// Level 1: the signature checked and cut off; a request's extensions
// decrypted.
core::Error unpackIntegrity(conn& c, message& m, google::protobuf::MessageLite& hdr) {
  const int64_t s = c.SignatureLen();
  // Must come before the subtraction, which would wrap around in size_t.
  if (static_cast<int64_t>(m.pay.size) < s) {
    return core::Errorf("rpc: %d-byte signed payload shorter than %d-byte signature", m.pay.size, s);
  }
  const size_t kept = m.pay.size - static_cast<size_t>(s);
  const std::string_view signature(reinterpret_cast<const char*>(m.pay.data) + kept, static_cast<size_t>(s));
  m.pay.size = kept;
  // The signature covers the buffer from its very start, any checksum prefix included, up to the
  // signature itself. With a 30-byte header part, a 120-byte payload and a 20-byte signature,
  // bytes 0 to 129 are verified.
  const size_t end = static_cast<size_t>(m.pay.data - m.buf.data()) + kept;
  if (core::Error err = c.Verify(signature, std::string_view(reinterpret_cast<const char*>(m.buf.data()), end))) {
    return err;
  }
  auto* rq = dynamic_cast<RPC_Request*>(&hdr);
  if (rq == nullptr || rq->encrypted_extensions().empty()) return {};
  std::string plain;
  if (core::Error err = c.Decrypt(plain, rq->encrypted_extensions())) return err;
  // An empty result clears the field, so that it reads as absent and not as present but empty.
  // Only the parsed header changes; the bytes behind `m.hdr` keep the encrypted form.
  if (plain.empty()) {
    rq->clear_encrypted_extensions();
  } else {
    rq->set_encrypted_extensions(std::move(plain));
  }
  return {};
}

}  // namespace

// Replaces the contents of `hdr`. Parsing partially and then checking the required fields gives
// malformed bytes and missing fields different errors. `size` must fit an int.
core::Error parseMessage(google::protobuf::MessageLite& hdr, const uint8_t* data, size_t size) {
  if (!hdr.ParsePartialFromArray(data, static_cast<int>(size))) {
    return core::New("proto: cannot parse invalid wire-format data");
  }
  if (!hdr.IsInitialized()) return parseError(hdr);
  return {};
}

// Adds to what `msg` already holds instead of clearing it, and may leave it partly merged on
// failure.
core::Error mergeMessage(google::protobuf::MessageLite& msg, const uint8_t* data, size_t size, bool allowPartial) {
  google::protobuf::io::CodedInputStream in(data, static_cast<int>(size));
  // The merge can succeed yet stop early at an end-group tag, so the stream is also asked whether
  // it reached the end of the input.
  if (!msg.MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    return core::New("proto: cannot parse invalid wire-format data");
  }
  if (!allowPartial && !msg.IsInitialized()) return parseError(msg);
  return {};
}

void readRPCReq::Format(std::string& out, const core::FormatSpec&) const {
  // Only full messages have a debug string, so a lite header prints as "<nil>", just as a null one
  // does.
  const auto* full = dynamic_cast<const google::protobuf::Message*>(hdr);
  core::AppendF(out, "{hdr:%s msg:%s n:%d err:%v}", full != nullptr ? full->ShortDebugString() : "<nil>",
                msg != nullptr ? msg->String() : "<nil>", n, err);
}

std::string msgHdr::String() const { return core::Sprintf("{%d %d}", typ, id); }

// First half of a read: gets the frame in and its clear header parsed, leaving decryption and
// decompression to finishReadRPC. A failure travels in `req.err`, which finishReadRPC returns. The
// request keeps the `hdr` pointer, so the header must outlive both halves.
readRPCReq startReadRPC(conn& c, google::protobuf::MessageLite* hdr) {
  readRPCReq req;
  uint8_t preamble[preambleSize];
  if (core::Error err = readFull(*c.rw, preamble)) {
    req.hdr = hdr;
    req.err = unreachableStatus(err);
  } else {
    req = startReadRPC2(c, hdr, preamble);
  }
  if (const logging::Verbose v = logging::V(3)) v.Infof("%v.startReadRPC() = %+v", c, req);
  return req;
}

// Expects the preamble to be read already: header length, payload length and a hash of these eight
// bytes, each a little-endian 32-bit word. The hash and both size limits are checked before
// anything is allocated for the body.
readRPCReq startReadRPC2(conn& c, google::protobuf::MessageLite* hdr, const uint8_t* preamble) {
  readRPCReq req;
  req.hdr = hdr;
  req.n = preambleSize;
  const uint32_t h = readLE32(preamble), d = readLE32(preamble + 4), k = readLE32(preamble + 8);
  if (k != hash::HashTo32(std::string_view(reinterpret_cast<const char*>(preamble), 8))) {
    if (h == 0xFFFFFFFF && d == 0xFFFFFFFF) {
      req.err = errUnexpectedAuth();
      return req;
    }
    logBadFrame("RPC: bad length checksum: %d %d %d", h, d, k);
    req.err = errLengthChecksum();
    return req;
  }
  // Added in 64 bits: lengths of 0xFFFFFFFF and 1 would wrap to 0 in 32 bits and pass both limits.
  const uint64_t total = static_cast<uint64_t>(h) + d;
  if (total > static_cast<uint64_t>(maxFrameBody)) {
    req.err = errMessageTooLong();
    return req;
  }
  if (total > static_cast<uint64_t>(maxPeerMessageSize)) {
    req.err = errFrameOverLimit(total);
    return req;
  }
  messagePtr m = msgalloc(0);
  core::Error err;
  if (total <= kPooledBodyLimit) {
    m->buf = bufalloc(total);
    err = readFull(*c.rw, m->buf.bytes());
  } else {
    err = readGrowing(*c.rw, m->buf, total, kFirstGrowingBody);
    if (err) bodyCapacityAtFailure().store(m->buf.capacity());
  }
  if (err) {
    msgfree(m);
    req.err = unreachableStatus(err);
    return req;
  }
  // Both parts are views into one buffer, header first. The unpacking steps rely on the two being
  // contiguous.
  m->hdr = byteView::of(m->buf, 0, h);
  m->pay = byteView::of(m->buf, h, d);
  // Set only once the whole body is in; earlier returns report just the preamble. From here on a
  // failure leaves the stream at the start of the next frame.
  req.n = static_cast<int64_t>(preambleSize + total);
  if ((req.err = startUnpackRPC(*c.AuthInfo, *m, *hdr))) {
    msgfree(m);
    return req;
  }
  req.msg = std::move(m);
  return req;
}

// Strips and checks an optional checksum prefix, then parses the header. A frame without a prefix
// is accepted, and `m.checksum` records which case it was.
core::Error startUnpackRPC(AuthInfo&, message& m, google::protobuf::MessageLite& hdr) {
  m.checksum = false;
  const uint8_t* b = m.hdr.data;
  if (m.hdr.size >= 5 && (b[0] == checksumTag || b[0] == headerChecksumTag)) {
    uint32_t stored = 0, computed = 0;
    if (b[0] == checksumTag) {
      // The sum follows the tag byte directly and covers header and payload. With a 25-byte header
      // part and a 100-byte payload, 20 header bytes remain and 120 bytes are summed. The 1 passed
      // to adler32_z is Adler-32's starting value.
      stored = readLE32(b + 1);
      m.hdr = {b + 5, m.hdr.size - 5, m.hdr.capacity - 5, true};
      // Header and payload are contiguous in the buffer.
      computed = static_cast<uint32_t>(adler32_z(1, m.hdr.data, m.hdr.size + m.pay.size));
    } else {
      // The 6-byte prefix must fit in the header part.
      if (m.hdr.size < 6) return errChecksum();
      stored = readLE32(b + 2);
      m.hdr = {b + 6, m.hdr.size - 6, m.hdr.capacity - 6, true};
      // This form covers the remaining header bytes only; the payload is not part of the sum.
      computed = static_cast<uint32_t>(adler32_z(1, m.hdr.data, m.hdr.size));
    }
    if (stored != computed) {
      logBadFrame("RPC: bad adler32 checksum: %#x, %#x", stored, computed);
      return errChecksum();
    }
    m.checksum = true;
  }
  return parseMessage(hdr, m.hdr.data, m.hdr.size);
}

// Second half of a read. It moves the message out of `req`, so it can run only once for each
// request. On success the caller owns the message; on failure it has been freed here.
std::pair<messagePtr, core::Error> finishReadRPC(conn& c, readRPCReq& req) {
  if (req.err) {
    msgfree(req.msg);
    return {nullptr, req.err};
  }
  messagePtr m = std::move(req.msg);
  // Taken before unpacking shortens or expands the payload. A 100-byte uncompressed payload that
  // ends in a 20-byte signature gives WirePayLen 100 and PayLen 80.
  const int64_t wirePayLen = static_cast<int64_t>(m->pay.size);
  if (core::Error err = finishUnpackRPC(c, *m, *req.hdr)) {
    msgfree(m);
    return {nullptr, err};
  }
  // Filled in only now, because unpacking may replace the buffer and move the payload.
  m->hd.Pay = m->pay.text();
  m->hd.PayLen = static_cast<int64_t>(m->pay.size);
  m->hd.WirePayLen = wirePayLen;
  m->hd.WireLen = req.n;
  return {std::move(m), core::Error()};
}

// Undoes the layers from the outside in: encryption or signature first, then the delegation token
// at the payload's end, then compression. Another order would cut the token out of signature bytes
// or feed it to the decompressor.
core::Error finishUnpackRPC(conn& c, message& m, google::protobuf::MessageLite& hdr) {
  const RPC_SecurityHeader* sec = securityHeader(hdr);
  m.signed_ = false;
  m.encrypted = false;
  m.wireSecurityLevel = 0;
  int64_t d = 0;
  if (sec != nullptr) {
    setMsgSecurity(m, *sec);
    // Read from the clear header, before a level 2 frame has it replaced by the decrypted one.
    d = sec->has_delegation() ? sec->delegation() : 0;
  }
  if (m.wireSecurityLevel == 2) {
    if (core::Error err = unpackPrivacy(c, m, hdr, d)) return err;
  } else if (m.wireSecurityLevel == 1) {
    if (core::Error err = unpackIntegrity(c, m, hdr)) return err;
  }
  // At level 2 `hdr` now holds the decrypted header, so the payload format and sizes below come
  // from there.
  const auto* rq = dynamic_cast<const RPC_Request*>(&hdr);
  const auto* rs = rq == nullptr ? dynamic_cast<const RPC_Response*>(&hdr) : nullptr;
  m.privacyBoosted = rq != nullptr && rq->has_payload_display_when_private() && rq->payload_display_when_private();

  int32_t format = rpctypes::Uncompressed;
  std::optional<int64_t> expected;
  // The original size counts only when a format is given as well; without a format the payload is
  // taken as uncompressed.
  if (rq != nullptr && rq->has_payload_format()) {
    format = rq->payload_format();
    if (rq->has_original_payload_size()) expected = rq->original_payload_size();
  } else if (rs != nullptr && rs->has_payload_format()) {
    format = rs->payload_format();
    if (rs->has_original_payload_size()) expected = rs->original_payload_size();
  }
  if (d != 0) {
    // Bounds the size before the cut below. With a 100-byte payload and `d` of 30, bytes 0 to 69
    // stay payload and 70 to 99 become the token.
    if (d < 0 || d > static_cast<int64_t>(m.pay.size)) {
      return core::Errorf("rpc: invalid value for delegation byte size %d (payload size: %d)", d, m.pay.size);
    }
    const size_t kept = m.pay.size - static_cast<size_t>(d);
    m.delegationToken = {m.pay.data + kept, static_cast<size_t>(d), m.pay.capacity - kept, true};
    m.pay.size = kept;
  }
  return decompressPayload(format, m, expected);
}

void setMsgSecurity(message& m, const RPC_SecurityHeader& sec) {
  const int32_t pt = sec.has_protection_type() ? sec.protection_type() : 0;
  // A security header without a protection type still means level 1. Unpacking goes by this level,
  // which describes the frame as sent, and not by the two flags set below.
  m.wireSecurityLevel = pt > 0 ? 2 : 1;
  const int32_t r = sec.has_requested_protection_type() ? sec.requested_protection_type() : 0;
  if (rpcdefaults::PeerUseRequestedSecurityLevel() && r != 0) {
    // The requested level can only lower what the frame really had.
    m.signed_ = r >= RPC_SecurityHeader::REQUESTED_INTEGRITY_ONLY;
    m.encrypted = pt > 0 && r >= RPC_SecurityHeader::REQUESTED_INTEGRITY_AND_PRIVACY;
  } else {
    m.signed_ = true;
    m.encrypted = pt > 0;
  }
}

// Takes request and response headers only. Anything else ends the process, and the function relies
// on Fatal not returning.
msgHdr getHdr(const google::protobuf::MessageLite& hdr) {
  if (const auto* rq = dynamic_cast<const RPC_Request*>(&hdr)) return {rq->type(), rq->id()};
  if (const auto* rs = dynamic_cast<const RPC_Response*>(&hdr)) return {rs->type(), rs->id()};
  logging::Fatal("invalid header message type");
}

// May lag behind a count being made in another thread at the same moment.
int64_t badFramesSeen() { return badFrames().load(std::memory_order_relaxed); }

namespace internal {
size_t bodyCapacityAtFailureForTest() { return bodyCapacityAtFailure().load(); }
// Lets the next bad frame be logged at once, whatever an earlier test logged. The count of bad
// frames is not reset.
void resetBadFrameLogForTest() {
  badFrameLimiter() = std::make_unique<rate::Sometimes>(rate::Sometimes::Rules{.Interval = kBadFrameLogEvery});
}
}  // namespace internal

}  // namespace rpc
