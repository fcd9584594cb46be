// The frame header encoder.
#include "util/recordio/frame_header.h"

#include "util/hash/hash.h"

namespace recordiointernal {
namespace {
// Encodes frame headers byte by byte, so the stored order is little-endian whatever the host uses.
void StoreLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
}  // namespace

void encodeHeader(char* buf, Tag tag, uint32_t bodyLength, uint32_t bodyCheck) {
  // The shift leaves 30 bits for the length; 10 bytes with tag 1 give 41.
  const uint32_t word0 = (bodyLength << 2) | tag;
  StoreLE32(buf, word0);
  StoreLE32(buf + 4, hash::HashUInt32To32(word0));
  StoreLE32(buf + 8, bodyCheck);
}

}  // namespace recordiointernal
