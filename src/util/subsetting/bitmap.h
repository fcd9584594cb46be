// A resizable bitmap for the quietmark ring. Positions at or beyond the length
// are always clear. Misuse (negative sizes, out-of-range positions) is fatal.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace bitmap {

class Bitmap {
 public:
  // Returns (old length, new length). Positions gained by growing are clear.
  std::pair<int64_t, int64_t> Resize(int64_t length);
  // Reserves room for about `capacity` bits.
  void SetApproxCap(int64_t capacity);
  void Clear(int64_t i);
  void SetRange(int64_t begin, int64_t end);
  // The first set position in [begin, end), or -1.
  int64_t NextSetInRange(int64_t begin, int64_t end) const;
  int64_t length() const { return length_; }

 private:
  int64_t length_ = 0;
  std::vector<uint64_t> data_;
};

Bitmap New(int64_t length);

}  // namespace bitmap
