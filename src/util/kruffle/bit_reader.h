// The bit reader of Kruffle streams: bits are taken most-significant first out
// of consecutive little-endian 64-bit words.
#pragma once

#include <cstdint>
#include <string_view>

namespace kruffle::internal {

class readBits {
 public:
  // A stream needs at least one whole word; false when data has none.
  bool Start(std::string_view data);
  // Reads k bits (1 to 32). When no whole word is left the read yields 0, marks
  // the error and empties the reader.
  uint32_t Read(int k);
  bool wasError() const { return wasError_; }
  // Bytes of the stream used so far; always a multiple of 8.
  size_t pos() const { return pos_; }

 private:
  bool load();

  uint8_t bitsLeft_ = 0;
  uint64_t current_ = 0;
  std::string_view data_;
  size_t pos_ = 0;
  bool wasError_ = false;
};

}  // namespace kruffle::internal
