// Bitfield pairs: boolean request properties without a field of their own,
// carried as two byte strings. The "set" string says which bits are given, the
// "value" string holds each given bit's value. Bit i lies in byte i / 8 under
// the mask 1 << (i % 8); a bit beyond the end of a string reads as absent, and
// the two strings may differ in length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bitfieldinternal {

// One bit read: `ok` false means the bit is not given (and `value` is false).
struct Bit {
  bool value = false;
  bool ok = false;
  friend bool operator==(const Bit&, const Bit&) = default;
};

// Where bit `bit` lies: byte bit >> 3, bit position bit & 7 within it. For a
// bit number that is not negative.
struct BitPosition {
  size_t byteIndex;
  int bitIndex;
};
BitPosition BitIndex(int bit);

// The bit of `s`; not ok when the number is negative or its byte is missing.
Bit bitValue(std::string_view s, int bit);

// Grows `s` to `length` bytes with zero bytes; a long enough string stays.
void Extend(std::string& s, size_t length);

// The value of bit `index`, given only when the index is not negative, the set
// string has the bit and the value string reaches its byte.
Bit Bitfield(std::string_view bs, std::string_view bv, int index);

// Gives bit `index` the value: both strings grow to reach its byte, the set
// bit is set, the value bit set or cleared; neighbours stay. A negative index
// changes nothing.
void SetBitfield(std::string& bs, std::string& bv, int index, bool value);

// Clears bit `index` in both strings when its byte exists in both; never
// grows either.
void ClearBitfield(std::string& bs, std::string& bv, int index);

// Merges the source pair into the destination pair. The destination set gains
// every source set bit. For each of the first n bytes, n the shorter of the
// source strings, the value becomes (V & S) | (W & D & ~S) | (W & m): the
// source's value where it gives the bit, the destination's where only it gave
// the bit, and the destination's kept wherever the mask bit is 1 (S, V the
// source's set and value, D the destination's set before the merge, W its
// value, m the mask byte, 0 beyond the mask). Value bytes from n on keep their
// value, even where the set string gained a bit: with a source value string
// shorter than its set string, a newly given bit can so carry a stale
// destination value. The source strings may be the destination's own.
void MergeBitfieldWithLogicalOrMask(std::string_view srcBs, std::string_view srcBv, std::string& destBs,
                                    std::string& destBv, std::string_view logicalOrMask);

}  // namespace bitfieldinternal
