// The bit operations on a pair of byte strings.
#include "privacy/context/bitfield_internal/bitfieldinternal.h"

#include <algorithm>
#include <cstdint>

namespace bitfieldinternal {
namespace {

// Reading past the end as 0 lets the merge combine strings of unequal length. The unsigned cast
// keeps a byte such as 0x80 from turning negative where char is signed.
uint8_t byteAt(std::string_view s, size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; }

}  // namespace

// Bit 10 gives byte 1, position 2. A negative number would become a huge byte index, so the
// callers here reject it first.
BitPosition BitIndex(int bit) { return {static_cast<size_t>(bit) >> 3, bit & 7}; }

Bit bitValue(std::string_view s, int bit) {
  if (bit < 0) return {};
  const BitPosition at = BitIndex(bit);
  if (at.byteIndex >= s.size()) return {};
  return {(byteAt(s, at.byteIndex) & (1u << at.bitIndex)) != 0, true};
}

void Extend(std::string& s, size_t length) {
  if (s.size() < length) s.resize(length, '\0');
}

Bit Bitfield(std::string_view bs, std::string_view bv, int index) {
  const Bit set = bitValue(bs, index);
  // A value bit without its set bit counts as not given, whatever the value string holds.
  if (!set.ok || !set.value) return {};
  const Bit value = bitValue(bv, index);
  if (!value.ok) return {};
  return {value.value, true};
}

void SetBitfield(std::string& bs, std::string& bv, int index, bool value) {
  if (index < 0) return;
  const BitPosition at = BitIndex(index);
  // The index becomes a length, hence the + 1: bit 10 lies in byte 1 and needs two bytes.
  Extend(bs, at.byteIndex + 1);
  Extend(bv, at.byteIndex + 1);
  const auto mask = static_cast<char>(1u << at.bitIndex);
  bs[at.byteIndex] = static_cast<char>(bs[at.byteIndex] | mask);
  bv[at.byteIndex] = static_cast<char>(value ? bv[at.byteIndex] | mask : bv[at.byteIndex] & ~mask);
}

void ClearBitfield(std::string& bs, std::string& bv, int index) {
  if (index < 0) return;
  const BitPosition at = BitIndex(index);
  // If either string lacks the byte, neither changes, so a set bit whose value byte is missing
  // stays set.
  if (at.byteIndex >= bs.size() || at.byteIndex >= bv.size()) return;
  const auto keep = static_cast<char>(~(1u << at.bitIndex));
  bs[at.byteIndex] = static_cast<char>(bs[at.byteIndex] & keep);
  bv[at.byteIndex] = static_cast<char>(bv[at.byteIndex] & keep);
}

void MergeBitfieldWithLogicalOrMask(std::string_view srcBs, std::string_view srcBv, std::string& destBs,
                                    std::string& destBv, std::string_view logicalOrMask) {
  // Copies: the source may be the destination's own strings, and D is the
  // destination set as it was before the merge.
  const std::string S(srcBs), V(srcBv), D(destBs);
  Extend(destBs, S.size());
  for (size_t i = 0; i < S.size(); ++i) destBs[i] = static_cast<char>(destBs[i] | S[i]);
  const size_t n = std::min(S.size(), V.size());
  Extend(destBv, n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t s = byteAt(S, i), v = byteAt(V, i), d = byteAt(D, i), w = byteAt(destBv, i),
                  m = byteAt(logicalOrMask, i);
    // With S=05, V=01, D=06, W=06 and m=04 the terms are 01, 02 and 04, giving 07; with no mask
    // the last term is 0 and the result 03. The cast drops the high bits that ~s gains as an int.
    destBv[i] = static_cast<char>((v & s) | (w & d & ~s) | (w & m));
  }
}

}  // namespace bitfieldinternal
