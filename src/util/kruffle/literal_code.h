// The literal code tables of a Kruffle block and the per-byte literal code.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/kruffle/bit_reader.h"

namespace kruffle::internal {

class LiteralCode {
 public:
  static constexpr size_t kSplitBytes = 12;

  // Reads the symbol set (one byte per set bit of mask) and the 6/8-bit split
  // from data; returns the bytes used, or 0 when the tables are malformed (not
  // exactly 96 symbols, or not a 32/64 split) or data is too short.
  size_t Parse(uint32_t mask, std::string_view data);
  // Decodes one literal byte from the literal stream.
  uint8_t Decode(readBits& bits) const;

 private:
  uint8_t six_[32] = {};
  uint8_t eight_[64] = {};
};

}  // namespace kruffle::internal
