// Command decoding: 3-bit codes for literal runs and the six copy shapes.
#include "util/kruffle/commands.h"

#include "util/kruffle/bit_reader.h"

namespace kruffle::internal {
namespace {

constexpr int kCodeBits = 3;
constexpr int kRunBits = 5;
constexpr uint32_t kShortRunLimit = 53;  // run codes below this hold the length - 1
constexpr uint32_t kLongRunBias = 47;    // a long run reads (v - 47) more bits

constexpr int lengthLength[8] = {0, 0, 2, 2, 2, 3, 3, 6};
constexpr uint32_t lengthChange[8] = {0, 0, 4, 4, 4, 8, 8, 4};
constexpr int offsetLength[8] = {0, 0, 10, 13, 16, 10, 16, 16};

uint32_t readCommand(readBits& bits) {
  const uint32_t c = bits.Read(kCodeBits);
  if (c < 2) {
    const uint32_t v = c << kRunBits | bits.Read(kRunBits);
    if (v < kShortRunLimit) return v + 1;
    return bits.Read(static_cast<int>(v - kLongRunBias)) + 1;
  }
  const uint32_t length = bits.Read(lengthLength[c]) + lengthChange[c];
  const uint32_t distance = bits.Read(offsetLength[c]) + 1;
  return length << 24 | kCopyBit | distance;
}

}  // namespace

size_t decompressCommands(std::string_view data, uint32_t count, std::vector<uint32_t>& commands) {
  readBits bits;
  if (!bits.Start(data)) return 0;
  commands.clear();
  commands.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    commands.push_back(readCommand(bits));
    if (bits.wasError()) return 0;
  }
  return bits.pos();
}

}  // namespace kruffle::internal
