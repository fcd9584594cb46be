// MurmurHash64A (r = 47).
#include "util/hash/murmur.h"

#include "util/hash/little_endian.h"

namespace murmur {
namespace {
// Folds a byte string into h eight bytes at a time, with the length already mixed into the
// starting value.
constexpr uint64_t kMul = 0xC6A4A7935BD1E995;
constexpr int kShift = 47;
}  // namespace

uint64_t Hash64WithSeed(std::string_view bytes, uint64_t seed) {
  const char* p = bytes.data();
  const size_t n = bytes.size();
  uint64_t h = seed ^ (n * kMul);
  const size_t whole = n / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t k = hash::internal::Load64(p + i);
    k *= kMul;
    k ^= k >> kShift;
    k *= kMul;
    h ^= k;
    h *= kMul;
  }
  // The 1 to 7 tail bytes enter h without the multiply and shift that whole words get; a length
  // divisible by 8 skips this multiplication too.
  if (whole < n) {
    uint64_t t = 0;
    for (size_t i = 0; whole + i < n; ++i) t |= uint64_t{hash::internal::Byte(p, whole + i)} << (8 * i);
    h ^= t;
    h *= kMul;
  }
  h ^= h >> kShift;
  h *= kMul;
  h ^= h >> kShift;
  return h;
}

}  // namespace murmur
