// Literal tables: 96 symbols split into a 6-bit table of 32 and an 8-bit table
// of 64; other bytes take a 10-bit escape.
#include "util/kruffle/literal_code.h"

#include <bit>

namespace kruffle::internal {
namespace {
constexpr int kSymbols = 96;
constexpr int kSixCount = 32;
constexpr int kEightCount = 64;
constexpr uint32_t kSixLimit = 32;    // codes below: 6-bit table
constexpr uint32_t kEightLimit = 48;  // codes below: 8-bit table; above: escape
}  // namespace

size_t LiteralCode::Parse(uint32_t mask, std::string_view data) {
  const size_t setBytes = std::popcount(mask);
  if (data.size() < setBytes + kSplitBytes) return 0;

  uint8_t symbols[kSymbols];
  int count = 0;
  size_t at = 0;
  for (int b = 31; b >= 0; --b) {
    if ((mask >> b & 1) == 0) continue;
    const auto marks = static_cast<unsigned char>(data[at++]);
    for (int bit = 0; bit < 8; ++bit) {
      if ((marks >> (7 - bit) & 1) == 0) continue;
      if (count == kSymbols) return 0;
      symbols[count++] = static_cast<uint8_t>((31 - b) * 8 + bit);
    }
  }
  if (count != kSymbols) return 0;

  int six = 0, eight = 0;
  for (int i = 0; i < kSymbols; ++i) {
    const auto split = static_cast<unsigned char>(data[at + i / 8]);
    if (split >> (7 - i % 8) & 1) {
      if (six == kSixCount) return 0;
      six_[six++] = symbols[i];
    } else {
      if (eight == kEightCount) return 0;
      eight_[eight++] = symbols[i];
    }
  }
  if (six != kSixCount || eight != kEightCount) return 0;
  return setBytes + kSplitBytes;
}

uint8_t LiteralCode::Decode(readBits& bits) const {
  const uint32_t v = bits.Read(6);
  if (v < kSixLimit) return six_[v];
  if (v < kEightLimit) return eight_[(v - kSixLimit) * 4 + bits.Read(2)];
  return static_cast<uint8_t>(((v - kEightLimit) << 4) + bits.Read(4));
}

}  // namespace kruffle::internal
