// The array pools and the pooled buffer.
#include "util/recordio/buffer_pool.h"

#include <algorithm>
#include <bit>
#include <mutex>

namespace recordiointernal {
namespace {

// Recycles byte arrays through mutex-guarded free lists, one per size class, and builds a growable
// byte buffer on them. A buffer borrows an array on its first growth, trades it for a larger one
// when full, and returns it on destruction or when a reset finds it large. Get rounds a size up to
// a class while Put rounds a capacity down, so an idle array in pool k holds at least 1024 << k
// bytes.
constexpr int kSmallestLog2 = 10;
constexpr size_t kLargestPooled = size_t{1} << 29;  // capacity of pool 19
constexpr size_t kDropAtOrAbove = size_t{1} << 30;
constexpr size_t kKeepOnReset = 65536;
// Idle arrays kept per pool; beyond this they are freed, so a burst of large
// chunks does not pin its memory for the life of the process.
constexpr size_t kMaxIdlePerPool = 4;

struct Pool {
  std::mutex mu;
  std::vector<ByteArray> idle;
};

Pool* pools() {
  static Pool all[bufferPools::kPoolCount];
  return all;
}

ByteArray WithCapacity(size_t n) {
  ByteArray a;
  a.reserve(n);
  return a;
}

}  // namespace

bufferPools& buffers() {
  static bufferPools instance;
  return instance;
}

ByteArray bufferPools::Get(size_t n) {
  if (n > kLargestPooled) return WithCapacity(n);
  // Subtracting one keeps exact powers in their own pool: 2048 gives pool 1, 2049 gives pool 2.
  const int k = n <= kSmallest ? 0 : std::bit_width(n - 1) - kSmallestLog2;
  Pool& pool = pools()[k];
  {
    std::lock_guard lock(pool.mu);
    if (!pool.idle.empty()) {
      ByteArray a = std::move(pool.idle.back());
      pool.idle.pop_back();
      return a;
    }
  }
  return WithCapacity(kSmallest << k);
}

void bufferPools::Put(ByteArray array) {
  array.clear();
  const size_t cap = array.capacity();
  if (cap < kSmallest || cap >= kDropAtOrAbove) return;
  // A capacity of 3000 goes to pool 1, as it could not serve the 4096 bytes that pool 2 promises.
  const int k = std::bit_width(cap) - 1 - kSmallestLog2;
  Pool& pool = pools()[k];
  std::lock_guard lock(pool.mu);
  if (pool.idle.size() < kMaxIdlePerPool) pool.idle.push_back(std::move(array));
}

buffer::~buffer() {
  if (has_array_) buffers().Put(std::move(array_));
}

void buffer::Grow(size_t n) {
  if (!has_array_) {
    array_ = buffers().Get(std::max(n, lastSize_));
    has_array_ = true;
    return;
  }
  if (array_.capacity() - array_.size() >= n) return;
  ByteArray bigger = buffers().Get(array_.size() + n);
  bigger.insert(bigger.end(), array_.begin(), array_.end());
  std::swap(array_, bigger);
  buffers().Put(std::move(bigger));
}

void buffer::Write(std::string_view bytes) {
  Grow(bytes.size());
  array_.insert(array_.end(), bytes.begin(), bytes.end());
}

void buffer::Reset() {
  // Lets the next array borrowed after a hand-back start at this size instead of growing step by
  // step.
  lastSize_ = array_.size();
  if (!has_array_) return;
  if (array_.capacity() <= kKeepOnReset) {
    array_.clear();
    return;
  }
  buffers().Put(std::move(array_));
  array_ = ByteArray();
  has_array_ = false;
}

int writeVarint(buffer& b, uint64_t v) {
  char bytes[10];
  int n = 0;
  while (v >= 0x80) {
    // Low seven bits go first, the top bit marking that more follow: 300 becomes 0xAC 0x02.
    bytes[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  bytes[n++] = static_cast<char>(v);
  b.Write(std::string_view(bytes, n));
  return n;
}

}  // namespace recordiointernal
