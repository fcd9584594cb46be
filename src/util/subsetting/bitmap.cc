// Bitmap storage in 64-bit words; bit i is bit i mod 64 of word i / 64.
#include "util/subsetting/bitmap.h"

#include <bit>

#include "core/format.h"
#include "util/subsetting/fatal.h"

namespace bitmap {
namespace {
// Keeps the bits as a vector of 64-bit words plus a length in bits. Creation goes through New,
// which reserves and then resizes; after that the range and search methods work a word at a time.
// They share one invariant: bits of the last word past the length are zero, and Resize restores
// it. Callers that pass a negative size or a position outside the length end the process, but an
// empty range returns before its bounds are checked.
constexpr int64_t kWordBits = 64;
size_t wordsFor(int64_t bits) { return static_cast<size_t>((bits + kWordBits - 1) / kWordBits); }
}  // namespace

Bitmap New(int64_t length) {
  Bitmap b;
  b.SetApproxCap(length);
  b.Resize(length);
  return b;
}

void Bitmap::SetApproxCap(int64_t capacity) {
  if (capacity < 0) subset::internal::Fatal(core::Sprintf("Bitmap.SetApproxCap: negative capacity %v", capacity));
  data_.reserve(wordsFor(capacity));
}

std::pair<int64_t, int64_t> Bitmap::Resize(int64_t length) {
  if (length < 0) subset::internal::Fatal(core::Sprintf("Bitmap.Resize: negative length %v", length));
  const int64_t old = length_;
  const size_t words = wordsFor(length);
  // Growth at least doubles the room needed, so repeated small resizes rarely reallocate. With
  // capacity 2 and 3 words wanted, the loop goes 2, 4, 8 and stops, as 8 is not below 6.
  if (words > data_.capacity()) {
    size_t capacity = std::max<size_t>(data_.capacity(), 1);
    while (capacity < 2 * words) capacity *= 2;
    data_.reserve(capacity);
  }
  data_.resize(words, 0);
  // Shrinking to 70 keeps two words, and the second still holds old bits 70 to 127. The mask keeps
  // its low 6 bits; without it a later growth would bring those old bits back as set.
  if (const int64_t tail = length % kWordBits; tail != 0) data_.back() &= (uint64_t{1} << tail) - 1;
  length_ = length;
  return {old, length};
}

void Bitmap::Clear(int64_t i) {
  if (i < 0 || i >= length_) {
    subset::internal::Fatal(core::Sprintf("Bitmap.Clear: index %v not in bitmap range [0, %v)", i, length_));
  }
  data_[i / kWordBits] &= ~(uint64_t{1} << (i % kWordBits));
}

void Bitmap::SetRange(int64_t begin, int64_t end) {
  if (end <= begin) return;
  if (begin < 0 || end > length_) {
    subset::internal::Fatal(
        core::Sprintf("Bitmap.SetRange: range [%v, %v) is not in bitmap range [0, %v)", begin, end, length_));
  }
  while (begin < end) {
    const int64_t bit = begin % kWordBits;
    const int64_t count = std::min(kWordBits - bit, end - begin);
    // A full word is a case of its own because shifting a 64-bit value by 64 is undefined. For
    // [60, 140) the steps cover 4, 64 and 12 bits.
    const uint64_t ones = count == kWordBits ? ~uint64_t{0} : ((uint64_t{1} << count) - 1) << bit;
    data_[begin / kWordBits] |= ones;
    begin += count;
  }
}

int64_t Bitmap::NextSetInRange(int64_t begin, int64_t end) const {
  if (end <= begin) return -1;
  if (begin < 0 || end > length_) {
    subset::internal::Fatal(core::Sprintf("Bitmap.NextSetInRange: range [%v, %v) is not in bitmap range [0, %v)",
                                          begin, end, length_));
  }
  for (int64_t word = begin / kWordBits; word * kWordBits < end; ++word) {
    uint64_t bits = data_[word];
    // Bits below begin are dropped in the first word only; later words count from their bit 0.
    if (word == begin / kWordBits) bits &= ~uint64_t{0} << (begin % kWordBits);
    if (bits == 0) continue;
    const int64_t found = word * kWordBits + std::countr_zero(bits);
    // The lowest bit left in this word is the first candidate of the whole range, so if it lies at
    // or past end there is nothing to find.
    return found < end ? found : -1;
  }
  return -1;
}

}  // namespace bitmap
