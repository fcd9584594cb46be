// FNV-1a with 128 bits.
#include "net/proto2/protoguard/protoguard.h"

namespace protoguard {

Hash Fnv1a128(std::string_view text) {
  using u128 = unsigned __int128;
  constexpr u128 kOffset = (u128{0x6c62272e07bb0142} << 64) | 0x62b821756295c58d;
  constexpr u128 kPrime = (u128{0x0000000001000000} << 64) | 0x000000000000013b;
  u128 h = kOffset;
  for (char c : text) {
    // The cast keeps a char of 0x80 or above from sign-extending into the upper bits.
    h ^= static_cast<uint8_t>(c);
    h *= kPrime;
  }
  Hash out;
  // Most significant byte first: out[15] takes the lowest eight bits.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(h);
    h >>= 8;
  }
  return out;
}

}  // namespace protoguard
