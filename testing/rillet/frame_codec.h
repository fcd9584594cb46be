// A frame codec for tests, written from the frame format alone and sharing
// no code with the RPC core's writer or reader: it encodes frames of the
// three protection levels (signing and encrypting with the test security
// layer) and takes frames apart, checking every length, the preamble check,
// the level-0 checksum and the signature. Fake peers and the core's frame
// tests use it, so a fault shared by the core's writer and reader shows.
//
// Frame: 12-byte preamble (header part length H, data part length D,
// little-endian 32-bit each, and the seeded 32-bit hash of those 8 bytes),
// then the header part and the data part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace google::protobuf {
class MessageLite;
}

namespace rillet {

class testSecurity;

// The preamble of a frame with the given lengths.
std::string encodePreamble(uint32_t h, uint32_t d);

// One frame. Level 0: 0x75, the Adler-32 of everything after these 5 bytes,
// the header; data = payload + token. Level 1: header; data = payload +
// token + signature over header, payload and token. Level 2: `clear` (the
// header routers may read) in clear; data = encryption of the varint length
// of `header`, `header`, payload and token. The payload is taken as it is
// (compressed or not): the header says what it is.
std::string encodeFrame(int level, const google::protobuf::MessageLite& header, std::string_view payload,
                        std::string_view token, testSecurity& sec,
                        const google::protobuf::MessageLite* clear = nullptr);

struct decodedFrame {
  uint32_t h = 0, d = 0, k = 0;  // the preamble's words
  int level = 0;
  std::string headerPart;  // as on the wire
  std::string header;      // the full serialised header (decrypted at level 2)
  std::string dataPart;    // as on the wire
  std::string payload;     // without token and signature
  std::string token;
  size_t frameLen = 0;  // 12 + H + D
};

// Takes the first frame of `bytes` apart and checks it: the preamble check,
// H + D within the bytes, the level-0 checksum, the level-1 signature, the
// level-2 decryption and its varint. The level is 0 when the header part
// starts with 0x75; otherwise the header part is parsed as `kind` (a fresh
// message of the header's type) and its `sec_header` tells level 1 or 2 and
// the token length. `level0TokenLen` bytes at the end of a level-0 data part
// are the token (nothing in the frame says so). Errors name the failed
// check.
core::Result<decodedFrame> decodeFrame(std::string_view bytes, const google::protobuf::MessageLite& kind,
                                       testSecurity& sec, size_t level0TokenLen = 0);

}  // namespace rillet
