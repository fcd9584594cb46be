// Packing and sending one frame. The payload is put once at an offset that
// leaves room for every header part this frame can have; the header part is
// then built in front of it and the preamble in front of that, so the
// payload is never moved.
#include "net/rpc/frame_writer.h"

#include <google/protobuf/io/coded_stream.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "base/log/log.h"
#include "net/rpc/call_hooks.h"
#include "net/rpc/congestion_monitor.h"
#include "net/rpc/conn.h"
#include "net/rpc/payload_compression.h"
#include "net/rpc/redact_header.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcdefaults/rpcdefaults.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/hash/hash.h"

namespace rpc {
namespace {

using google::protobuf::io::CodedOutputStream;

// Room the payload offset leaves beyond twice the header: the 12-byte
// preamble, the 5-byte checksum prefix, the length varint of a privacy
// frame and the fields the header gains while packing.
constexpr size_t kPayloadReserve = 54;

void putLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

std::string_view textOf(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Makes sure `b` can grow to `need` bytes, moving its contents to a larger
// pooled buffer when it cannot.
void reserve(buffer& b, size_t need) {
  if (b.capacity() >= need) return;
  buffer bigger = bufalloc(need);
  std::memcpy(bigger.data(), b.data(), b.size());
  bigger.resize(b.size());
  buffree(b);
  b = std::move(bigger);
}

void append(buffer& b, std::string_view bytes) {
  const size_t at = b.size();
  reserve(b, at + bytes.size());
  b.resize(at + bytes.size());
  if (!bytes.empty()) std::memcpy(b.data() + at, bytes.data(), bytes.size());
}

// Puts a level-1 request's encrypted extensions back as they were, present
// with their old bytes or absent, whatever packing returns.
class extensionsRestore {
 public:
  extensionsRestore() = default;
  extensionsRestore(const extensionsRestore&) = delete;
  extensionsRestore& operator=(const extensionsRestore&) = delete;
  ~extensionsRestore() {
    if (request_ != nullptr) request_->set_encrypted_extensions(std::move(old_));
  }
  // Takes the plain bytes out of `rq`; they return when this ends.
  const std::string& take(RPC_Request& rq) {
    request_ = &rq;
    old_ = std::move(*rq.mutable_encrypted_extensions());
    return old_;
  }

 private:
  RPC_Request* request_ = nullptr;
  std::string old_;
};

std::atomic<const HostCongestionMonitor*>& monitorForTest() {
  static std::atomic<const HostCongestionMonitor*> monitor{nullptr};
  return monitor;
}

const HostCongestionMonitor& congestionMonitor() {
  const HostCongestionMonitor* m = monitorForTest().load(std::memory_order_relaxed);
  return m != nullptr ? *m : DefaultCongestionMonitor();
}

// The security header of step 2, and the request's fields that go with it.
core::Error setSecurityHeader(conn& c, message& m, RPC_Request* rq, RPC_Response* rs, extensionsRestore& restore) {
  const int32_t w = m.wireSecurityLevel;
  RPC_SecurityHeader* sec = rq != nullptr ? rq->mutable_sec_header() : rs->mutable_sec_header();
  sec->Clear();
  sec->set_session_id(c.SessionID());
  if (w == 2) sec->set_protection_type(RPC_SecurityHeader::INTEGRITY_AND_PRIVACY);
  if (m.delegationToken.present) sec->set_delegation(static_cast<int32_t>(m.delegationToken.size));
  if (rq == nullptr) return {};
  rq->set_payload_display_when_private(m.privacyBoosted);
  const int32_t requested = getRequestedProtectionType(w, m.encrypted, m.signed_);
  if (rpcdefaults::SendRequestedSecurityLevel() && requested != 0) sec->set_requested_protection_type(requested);
  if (rq->has_encrypted_extensions() && w == 1) {
    const std::string& plain = restore.take(*rq);
    std::string sealed;
    if (core::Error err = c.Encrypt(sealed, plain)) return err;
    rq->set_encrypted_extensions(std::move(sealed));
  }
  return {};
}

// The header's payload fields as this frame is written. A header written a
// second time (a reply after an unencodable payload, a request resent after
// compression stopped) must not keep the format of the earlier write.
template <typename Header>
void setSizeAndFormat(Header& hdr, size_t payloadSize, int32_t format) {
  hdr.set_original_payload_size(static_cast<int32_t>(payloadSize));
  if (format != rpctypes::Uncompressed) {
    hdr.set_payload_format(format);
  } else {
    hdr.clear_payload_format();
  }
}

// Step 4: the payload at offset b; its length.
core::Result<size_t> putPayload(const writeRPCReq& req, buffer& buf, size_t b, size_t p) {
  if (req.pay != nullptr) {
    if (!req.pay->IsInitialized()) return missingFields(*req.pay);
    req.pay->SerializeWithCachedSizesToArray(buf.data() + b);
  } else if (p > 0) {
    std::memcpy(buf.data() + b, req.payBytes.data(), p);
  }
  return p;
}

}  // namespace

core::Error missingFields(const google::protobuf::MessageLite& m) {
  return core::New(
      core::Sprintf("proto: cannot marshal %s: missing required fields: %s", m.GetTypeName(), m.InitializationErrorString()));
}

void writeRPCResp::Format(std::string& out, const core::FormatSpec&) const {
  core::AppendF(out, "{n:%d st:%v encodeFailure:%t timeout:%t completeTimeout:%t payCopy:%d}", n, st, encodeFailure,
                timeout, completeTimeout, payCopy.size());
}

core::Error errMessageOverflow(int64_t frameLen) {
  return core::New(
      core::Sprintf("rpc: %d-byte message overflows maximum message length of %d", frameLen, maxMessageSize));
}

int32_t getRequestedProtectionType(int32_t w, bool encrypted, bool signed_) {
  bool impossible = false;
  if (w == 2 && encrypted) return RPC_SecurityHeader::REQUESTED_SAME_AS_PROTECTION_TYPE;
  if (w == 1 && signed_) return RPC_SecurityHeader::REQUESTED_SAME_AS_PROTECTION_TYPE;
  if (w == 0 && !signed_) {
    if (!encrypted) return RPC_SecurityHeader::REQUESTED_SAME_AS_PROTECTION_TYPE;
    impossible = true;
  } else if ((encrypted && w < 2) || (signed_ && w == 0)) {
    impossible = true;
  }
  if (impossible) {
    logging::Error("security level should never be lower than requested security level");
    return RPC_SecurityHeader::REQUESTED_SAME_AS_PROTECTION_TYPE;
  }
  return signed_ ? RPC_SecurityHeader::REQUESTED_INTEGRITY_ONLY : RPC_SecurityHeader::REQUESTED_NONE;
}

packedFrame packRPC(conn& c, const core::Context&, writeRPCReq& req, int64_t logSize, bool truncate) {
  packedFrame out;
  message& m = *req.msg;
  const int32_t w = m.wireSecurityLevel;
  const int32_t f = adjustFormat(static_cast<rpctypes::PayloadFormat>(req.payloadFormat),
                                 c.maxSupportedCompressionFormat.load(std::memory_order_relaxed), congestionMonitor());
  auto* rq = dynamic_cast<RPC_Request*>(req.hdr);
  auto* rs = rq == nullptr ? dynamic_cast<RPC_Response*>(req.hdr) : nullptr;

  extensionsRestore restore;
  if ((w == 1 || w == 2) && (rq != nullptr || rs != nullptr)) {
    if ((out.err = setSecurityHeader(c, m, rq, rs, restore))) return out;
  }

  // Sizes, and the buffer with the payload at b. The header's two size
  // fields are set first (the plain payload's length is known before it is
  // placed), so the header is sized once and the reserve covers them.
  const size_t s = w == 1 || w == 2 ? static_cast<size_t>(std::max<int64_t>(c.SignatureLen(), 0)) : 0;
  const size_t p = req.pay != nullptr ? req.pay->ByteSizeLong() : req.payBytes.size();
  const size_t t = m.delegationToken.size;
  if (p > static_cast<size_t>(maxMessageSize)) {
    out.err = errMessageOverflow(static_cast<int64_t>(p + preambleSize));
    return out;
  }
  if (rq != nullptr) {
    setSizeAndFormat(*rq, p, f);
  } else if (rs != nullptr) {
    setSizeAndFormat(*rs, p, f);
  }
  const size_t h0 = req.hdr->ByteSizeLong();
  const size_t b = 2 * h0 + kPayloadReserve;
  if (!m.buf.present() || m.buf.capacity() < b + s + t + p) {
    buffree(m.buf);
    m.buf = bufalloc(b + s + t + p);
  }
  m.buf.resize(b + p);
  core::Result<size_t> plen = putPayload(req, m.buf, b, p);
  if (!plen.ok()) {
    out.err = plen.error();
    return out;
  }

  // The copies of the plain payload.
  const size_t logLen = truncate && logSize >= 0 && static_cast<size_t>(logSize) <= *plen ? static_cast<size_t>(logSize)
                                                                                          : *plen;
  const bool keepLog = !(m.encrypted && !m.privacyBoosted && !LogPrivatePayloads());
  if (keepLog) m.payLog.assign(textOf(m.buf.data() + b, logLen));
  if (req.savePay) out.payCopy.assign(textOf(m.buf.data() + b, *plen));

  if ((out.err = compressPayload(f, m.buf, b))) return out;
  if (m.delegationToken.present) append(m.buf, m.delegationToken.text());

  // The header part, built where it ends at the payload.
  if (!req.hdr->IsInitialized()) {
    out.err = missingFields(*req.hdr);
    return out;
  }
  std::unique_ptr<google::protobuf::Message> redacted;
  size_t r = 0;
  const size_t hs = h0;
  size_t x = hs;
  if (w == 2) {
    if (rq == nullptr && rs == nullptr) logging::Fatalf("rpc: unknown header type %s", req.hdr->GetTypeName());
    redacted = redactHeader(*static_cast<google::protobuf::Message*>(req.hdr));
    r = redacted->ByteSizeLong();
    x = r + CodedOutputStream::VarintSize64(hs) + hs;
  } else if (w == 0) {
    x = checksumTagLength + 4 + hs;
  }
  if (x + preambleSize > b) {
    logging::Fatalf("header and preamble (%d bytes) overran padding (%d bytes)", x + preambleSize, b);
  }
  const size_t a = b - x;
  uint8_t* part = m.buf.data() + a;
  if (w == 2) {
    uint8_t* at = redacted->SerializeWithCachedSizesToArray(part);
    at = CodedOutputStream::WriteVarint64ToArray(hs, at);
    req.hdr->SerializeWithCachedSizesToArray(at);
  } else if (w == 1) {
    req.hdr->SerializeWithCachedSizesToArray(part);
  } else {
    part[0] = checksumTag;
    req.hdr->SerializeWithCachedSizesToArray(part + checksumTagLength + 4);
  }

  // Protection.
  if (w == 2) {
    std::string sealed(textOf(m.buf.data(), a + r));
    if ((out.err = c.Encrypt(sealed, textOf(m.buf.data() + a + r, m.buf.size() - a - r)))) return out;
    buffer whole = bufalloc(sealed.size());
    std::memcpy(whole.data(), sealed.data(), sealed.size());
    buffree(m.buf);
    m.buf = std::move(whole);
  } else if (w == 1) {
    std::string signature;
    if ((out.err = c.Sign(signature, textOf(m.buf.data() + a, m.buf.size() - a)))) return out;
    append(m.buf, signature);
  } else {
    const size_t from = a + checksumTagLength + 4;
    putLE32(m.buf.data() + a + 1,
            static_cast<uint32_t>(adler32_z(1, m.buf.data() + from, m.buf.size() - from)));
  }

  const size_t start = a - preambleSize;
  const size_t frameLen = m.buf.size() - start;
  if (frameLen > static_cast<size_t>(maxMessageSize)) {
    out.err = errMessageOverflow(static_cast<int64_t>(frameLen));
    return out;
  }
  const size_t hlen = w == 2 ? r : x;
  uint8_t* pre = m.buf.data() + start;
  putLE32(pre, static_cast<uint32_t>(hlen));
  putLE32(pre + 4, static_cast<uint32_t>(frameLen - preambleSize - hlen));
  putLE32(pre + 8, hash::HashTo32(textOf(pre, 8)));

  m.hdr = byteView::of(m.buf, a, hlen);
  if (keepLog) {
    m.hd.Pay = m.payLog;
  } else {
    m.hd.Pay.reset();
  }
  m.hd.PayLen = static_cast<int64_t>(*plen);
  m.hd.WirePayLen = static_cast<int64_t>(frameLen - preambleSize - hlen);
  m.hd.WireLen = static_cast<int64_t>(frameLen);
  out.frame = {m.buf.data() + start, frameLen};
  return out;
}

writeRPCResp writeRPC(conn* c, const core::Context& ctx, writeRPCReq& req) {
  message& m = *req.msg;
  m.wireSecurityLevel = m.privacyBoosted || m.encrypted ? 2 : m.signed_ ? 1 : 0;
  writeRPCResp resp;
  if (c == nullptr) {
    resp.st = rpcstatus::New(rpcstatus::Unreachable, "not connected").Err();
    return resp;
  }
  const logging::Verbose v3 = logging::V(3);
  auto done = [&]() -> writeRPCResp {
    if (v3) v3.Infof("%v.writeRPC(%s) = %+v", *c, m.String(), resp);
    return std::move(resp);
  };

  const PayloadSize size =
      maxPayloadSize(req.md, req.sd, c->side.server ? RPC_LogEntry::SERVER_RESPONSE : RPC_LogEntry::CLIENT_REQUEST);
  packedFrame packed = packRPC(*c, ctx, req, size.bytes, size.truncate);
  if (packed.err) {
    resp.encodeFailure = true;
    resp.st = rpcstatus::Default(packed.err, c->side.server ? rpcstatus::ServerError : rpcstatus::ClientError)->Err();
    if (logging::V(2)) logging::Errorf("%v: dropping a write due to packRPC failure: %v", *c, packed.err);
    return done();
  }
  resp.payCopy = std::move(packed.payCopy);

  connReadWriteWatcher* rw = c->rw.get();
  const socketWriter writer = [rw](std::span<const uint8_t> bytes) { return rw->Write(bytes); };
  if (req.earlyReturn) {
    c->writerList.EnqueueWrite(writer, packed.frame);
    resp.n = static_cast<int64_t>(packed.frame.size());
    return done();
  }
  const socketWriter now = [rw](std::span<const uint8_t> bytes) { return rw->TryWrite(bytes); };
  core::Error err = c->writerList.Write(ctx, writer, packed.frame, req.deadlineDone, &m.buf, &now);
  if (!err) {
    resp.n = static_cast<int64_t>(packed.frame.size());
    return done();
  }
  m.dropBuf();
  if (err == errTimeoutWaitingToWrite()) {
    resp.timeout = true;
    resp.completeTimeout = true;
  } else if (err == errTimeoutWhileWriting()) {
    resp.timeout = true;
  } else {
    resp.st = rpcstatus::Default(err, rpcstatus::Unreachable)->Err();
  }
  return done();
}

namespace internal {
void setCongestionMonitorForTest(const HostCongestionMonitor* m) { monitorForTest().store(m); }
}  // namespace internal

}  // namespace rpc
