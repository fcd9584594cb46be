// The most-significant-bit-first reader over little-endian words.
#include "util/kruffle/bit_reader.h"

namespace kruffle::internal {
namespace {
// Start loads the first word and Read takes bits off the top of current_, calling load when they
// run out.
constexpr size_t kWord = 8;

uint64_t LoadLE64(const char* p) {
  uint64_t v = 0;
  for (int i = kWord - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}
}  // namespace

bool readBits::Start(std::string_view data) {
  data_ = data;
  pos_ = 0;
  wasError_ = false;
  return load();
}

bool readBits::load() {
  // pos_ never passes the size, so the subtraction cannot wrap. A trailing part of a word counts
  // as the end.
  if (data_.size() - pos_ < kWord) {
    wasError_ = true;
    bitsLeft_ = 0;
    current_ = 0;
    return false;
  }
  current_ = LoadLE64(data_.data() + pos_);
  pos_ += kWord;
  bitsLeft_ = 64;
  return true;
}

uint32_t readBits::Read(int k) {
  if (k <= bitsLeft_) {
    const uint64_t v = current_ >> (64 - k);
    current_ <<= k;
    bitsLeft_ -= k;
    return static_cast<uint32_t>(v);
  }
  const int need = k - bitsLeft_;
  // Shifting by 64 would be undefined, hence the zero case. With 5 bits left and k = 13, these 5
  // go above 8 from the next word.
  const uint64_t high = bitsLeft_ == 0 ? 0 : current_ >> (64 - bitsLeft_);
  if (!load()) return 0;
  const uint64_t low = current_ >> (64 - need);
  current_ <<= need;
  bitsLeft_ -= need;
  return static_cast<uint32_t>(high << need | low);
}

}  // namespace kruffle::internal
