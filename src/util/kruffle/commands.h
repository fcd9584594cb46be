// The command list of one Kruffle block. A command is one 32-bit word: a literal
// run is its length; a copy is (length << 24) | 0x800000 | distance.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kruffle::internal {

inline constexpr uint32_t kCopyBit = 0x800000;
inline constexpr uint32_t kDistanceMask = 0x1FFFF;

inline bool isCopy(uint32_t command) { return (command & kCopyBit) != 0; }
inline uint32_t copyLength(uint32_t command) { return command >> 24; }
inline uint32_t copyDistance(uint32_t command) { return command & kDistanceMask; }

// Decodes `count` commands from the bit stream at the start of data into
// commands. Returns the bytes of data the stream used, or 0 when the stream is
// shorter than one word or runs out (corrupt).
size_t decompressCommands(std::string_view data, uint32_t count, std::vector<uint32_t>& commands);

}  // namespace kruffle::internal
