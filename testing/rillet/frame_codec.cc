// The test frame codec: each step of the format written out plainly, with
// zlib's Adler-32, the seeded hash and the generated header classes.
#include "testing/rillet/frame_codec.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message_lite.h>
#include <zlib.h>

#include <memory>

#include "core/format.h"
#include "net/rpc/rpc.pb.h"
#include "testing/rillet/test_security.h"
#include "util/hash/hash.h"

namespace rillet {
namespace {

// Builds frames and takes them apart in mirrored steps. encodeFrame assembles the header and data
// parts for the level first, since the preamble needs their final sizes. decodeFrame checks the
// preamble and the lengths before it cuts the parts out, tells the level from the first header
// byte or the parsed security header, then undoes that level's protection. Both keep the order
// payload, token, signature, so the decoder strips from the end.
void appendLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t readLE32(std::string_view b) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

uint32_t adler(std::string_view b) {
  return static_cast<uint32_t>(adler32_z(1, reinterpret_cast<const Bytef*>(b.data()), b.size()));
}

std::string varint(uint64_t v) {
  std::string out;
  // Seven bits go into each byte, lowest first, with the top bit set while more follow: 300
  // becomes AC 02, and 0 still takes one byte.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// The security header of a parsed header part, when it has one.
const RPC_SecurityHeader* securityOf(const google::protobuf::MessageLite& m) {
  // The returned pointer reaches into `m` and is good only as long as `m` lives.
  if (const auto* rq = dynamic_cast<const RPC_Request*>(&m); rq != nullptr && rq->has_sec_header()) {
    return &rq->sec_header();
  }
  if (const auto* rs = dynamic_cast<const RPC_Response*>(&m); rs != nullptr && rs->has_sec_header()) {
    return &rs->sec_header();
  }
  return nullptr;
}

core::Error fail(std::string text) { return core::New("rillet codec: " + text); }

}  // namespace

std::string encodePreamble(uint32_t h, uint32_t d) {
  std::string out;
  appendLE32(out, h);
  appendLE32(out, d);
  // The hash is taken before the call appends, so it covers just the eight length bytes.
  appendLE32(out, hash::HashTo32(out));
  return out;
}

std::string encodeFrame(int level, const google::protobuf::MessageLite& header, std::string_view payload,
                        std::string_view token, testSecurity& sec, const google::protobuf::MessageLite* clear) {
  const std::string full = header.SerializePartialAsString();
  std::string headerPart, dataPart;
  if (level == 0) {
    dataPart = std::string(payload) + std::string(token);
    std::string rest = full + dataPart;
    headerPart.push_back(static_cast<char>(0x75));
    appendLE32(headerPart, adler(rest));
    headerPart += full;
  } else if (level == 1) {
    headerPart = full;
    dataPart = std::string(payload) + std::string(token);
    std::string signature;
    (void)sec.Sign(signature, headerPart + dataPart);
    dataPart += signature;
  } else {
    // Without `clear` the header part is empty and H is 0; decodeFrame refuses such a frame, as it
    // finds no security header to tell the level by.
    headerPart = clear != nullptr ? clear->SerializePartialAsString() : std::string();
    (void)sec.Encrypt(dataPart, varint(full.size()) + full + std::string(payload) + std::string(token));
  }
  return encodePreamble(static_cast<uint32_t>(headerPart.size()), static_cast<uint32_t>(dataPart.size())) +
         headerPart + dataPart;
}

core::Result<decodedFrame> decodeFrame(std::string_view bytes, const google::protobuf::MessageLite& kind,
                                       testSecurity& sec, size_t level0TokenLen) {
  decodedFrame f;
  if (bytes.size() < 12) return fail(core::Sprintf("%d bytes, shorter than a preamble", bytes.size()));
  f.h = readLE32(bytes.substr(0, 4));
  f.d = readLE32(bytes.substr(4, 4));
  f.k = readLE32(bytes.substr(8, 4));
  // Checked before the lengths are used, so a damaged length is reported as a bad preamble and not
  // as a short frame.
  if (f.k != hash::HashTo32(bytes.substr(0, 8))) return fail(core::Sprintf("preamble check %#x is wrong", f.k));
  f.frameLen = 12 + static_cast<size_t>(f.h) + f.d;
  if (bytes.size() < f.frameLen) return fail(core::Sprintf("frame of %d bytes, only %d at hand", f.frameLen, bytes.size()));
  f.headerPart = std::string(bytes.substr(12, f.h));
  f.dataPart = std::string(bytes.substr(12 + f.h, f.d));

  // The size test comes first: the marker byte and the four checksum bytes must be there before
  // they are read. A shorter header part is parsed as a message below.
  if (f.h >= 5 && static_cast<uint8_t>(f.headerPart[0]) == 0x75) {
    f.level = 0;
    const uint32_t stored = readLE32(std::string_view(f.headerPart).substr(1, 4));
    if (stored != adler(f.headerPart.substr(5) + f.dataPart)) {
      return fail(core::Sprintf("stored checksum %#x is wrong", stored));
    }
    f.header = f.headerPart.substr(5);
    // Without this check the subtraction below would wrap. With 10 data bytes and a token of 3,
    // the payload is the first 7.
    if (level0TokenLen > f.dataPart.size()) return fail("token longer than the data part");
    f.payload = f.dataPart.substr(0, f.dataPart.size() - level0TokenLen);
    f.token = f.dataPart.substr(f.payload.size());
    return f;
  }

  std::unique_ptr<google::protobuf::MessageLite> parsed(kind.New());
  if (!parsed->ParseFromString(f.headerPart)) return fail("header part does not parse");
  const RPC_SecurityHeader* secHeader = securityOf(*parsed);
  if (secHeader == nullptr) return fail("header part without a prefix or a security header");
  const size_t tokenLen = secHeader->has_delegation() ? static_cast<size_t>(secHeader->delegation()) : 0;
  std::string plain;
  if (secHeader->protection_type() == RPC_SecurityHeader::INTEGRITY_AND_PRIVACY) {
    f.level = 2;
    if (core::Error err = sec.Decrypt(plain, f.dataPart)) return fail("decryption: " + err.Message());
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(plain.data()),
                                              static_cast<int>(plain.size()));
    uint64_t len = 0;
    if (!in.ReadVarint64(&len)) return fail("bad header length varint");
    const size_t at = static_cast<size_t>(in.CurrentPosition());
    // Written as a subtraction because adding `at` to a huge `len` could wrap and pass. For a
    // 300-byte header the varint takes 2 bytes, so the header is bytes 2 to 301 and the payload
    // starts at 302.
    if (len > plain.size() - at) return fail("header length beyond the data");
    f.header = plain.substr(at, len);
    plain = plain.substr(at + len);
  } else {
    f.level = 1;
    if (f.dataPart.size() < kSignatureLen) return fail("data part shorter than a signature");
    plain = f.dataPart.substr(0, f.dataPart.size() - kSignatureLen);
    const std::string signature = f.dataPart.substr(plain.size());
    if (core::Error err = sec.Verify(signature, f.headerPart + plain)) return fail("signature: " + err.Message());
    f.header = f.headerPart;
  }
  // By now both levels have left just payload and token in `plain`, so one check and one cut serve
  // them.
  if (tokenLen > plain.size()) return fail("token longer than the payload");
  f.payload = plain.substr(0, plain.size() - tokenLen);
  f.token = plain.substr(f.payload.size());
  return f;
}

}  // namespace rillet
