// The 12-byte frame header and the tags of the frame kinds.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace recordiointernal {

inline constexpr size_t kHeaderSize = 12;

enum Tag : uint32_t {
  kTagSingle = 0,       // one record
  kTagCommonSize = 1,   // a batch of records of one size, then that size
  kTagSizeList = 2,     // a batch, then one size byte per record
  kTagCompressed = 3,   // a compressed chunk
};

// Stores (bodyLength << 2 | tag, its hash, bodyCheck) little-endian into the
// first 12 bytes of buf.
void encodeHeader(char* buf, Tag tag, uint32_t bodyLength, uint32_t bodyCheck);

// The same value as recordio::ErrRecordTooLarge.
const core::Error& ErrRecordTooLarge();

}  // namespace recordiointernal
