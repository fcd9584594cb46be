// Little-endian loads of unaligned words, shared by the hashes of this component.
#pragma once

#include <cstdint>
#include <cstring>

namespace hash::internal {

inline uint32_t Load32(const char* p) {
  unsigned char b[4];
  std::memcpy(b, p, 4);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

inline uint64_t Load64(const char* p) {
  return uint64_t{Load32(p)} | uint64_t{Load32(p + 4)} << 32;
}

inline uint32_t Byte(const char* p, size_t i) { return static_cast<unsigned char>(p[i]); }

}  // namespace hash::internal
