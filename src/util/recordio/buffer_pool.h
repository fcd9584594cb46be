// Process-wide pools of byte arrays in power-of-two capacities (1 KiB to
// 512 MiB), and the pooled buffer the compressed writer collects chunks in.
// Steady writing reuses arrays instead of allocating.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace recordiointernal {

using ByteArray = std::vector<char>;

class bufferPools {
 public:
  static constexpr int kPoolCount = 20;
  static constexpr size_t kSmallest = 1024;  // capacity of pool 0

  // An empty array of capacity at least n (exactly n beyond the largest pool).
  ByteArray Get(size_t n);
  // Empties the array and keeps it for reuse when its capacity fits a pool.
  void Put(ByteArray array);
};

// The one process-wide set of pools; safe for concurrent use.
bufferPools& buffers();

class buffer {
 public:
  buffer() = default;
  buffer(const buffer&) = delete;
  buffer& operator=(const buffer&) = delete;
  ~buffer();

  // Ensures room for n more bytes.
  void Grow(size_t n);
  void Write(std::string_view bytes);
  size_t Len() const { return array_.size(); }
  char* Bytes() { return array_.data(); }
  std::string_view View() const { return {array_.data(), array_.size()}; }
  // Empties the buffer; arrays above 64 KiB go back to the pools.
  void Reset();

 private:
  bool has_array_ = false;
  ByteArray array_;
  size_t lastSize_ = 0;
};

// Appends v as an unsigned varint; returns the number of bytes written.
int writeVarint(buffer& b, uint64_t v);

}  // namespace recordiointernal
