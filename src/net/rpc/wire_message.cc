// Frame records, their byte buffers and the process-wide pools.
#include "net/rpc/wire_message.h"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "security/narv/l2/proto/securitylevel.pb.h"

namespace rpc {
namespace {

// Recycles frame records and their byte buffers through process-wide free lists, and renders
// records as debug text. msgalloc takes a record and, for a positive size, a buffer through
// bufalloc; msgfree gives both buffers back through buffree, clears the record and pools it.
// Buffers and records are moved into and out of the lists, so each has one holder at a time. The
// record list and each size class have their own mutex, and no function here holds two of them at
// once, so there is no lock order to keep.
constexpr size_t kClassBytesLimit = size_t{8} << 20;
constexpr size_t kClassCountLimit = 64;

// One size class's idle buffers. The list's storage is reserved up front, so
// pooling a buffer allocates nothing.
struct bufClass {
  std::mutex mu;
  std::vector<buffer> free;
};

struct msgCache {
  std::mutex mu;
  std::vector<messagePtr> msgs;
  std::array<bufClass, numBufSizes> bufs;

  msgCache() {
    msgs.reserve(msgPoolLimit);
    // The reserved room has to match the caps that msgfree and buffree test, or a push under the
    // lock could reallocate.
    for (int c = 0; c < numBufSizes; ++c) bufs[c].free.reserve(bufClassLimit(c));
  }
};

// Never destroyed: frames may be freed by threads still running at exit.
msgCache& cache() {
  static auto* pools = new msgCache();
  return *pools;
}

// Does not check c: callers must keep it within 0 to numBufSizes - 1. Class 2, for example, gives
// 1024 << 2 = 4096.
size_t classSize(int c) { return initialMsgBufSize << c; }

void appendDescription(std::string& out, std::string_view name, bool present, const void* data, size_t size,
                       size_t capacity) {
  // The caller puts any separator into the name, as in ",zbuf".
  out += name;
  if (!present) {
    out += "(nil)";
  } else if (capacity == 0) {
    out += "(0,0,0)";
  } else {
    core::AppendF(out, "(0x%x,%d,%d)", reinterpret_cast<uintptr_t>(data), size, capacity);
  }
}

// The trace view of a record: "{[1 2] 2 0 0 false}" for %v, with field names
// for %+v: "{Pay:[1 2] PayLen:2 WirePayLen:0 WireLen:0 PureControlMessage:false}".
struct traceView {
  // Only a reference, so the view must not outlive the record; String uses it within a single
  // call.
  const rpctrace::Payload& hd;

  void Format(std::string& out, const core::FormatSpec& spec) const {
    const auto field = [&](std::string_view name) {
      if (name != "Pay") out += ' ';
      if (spec.plus) {
        out += name;
        out += ':';
      }
    };
    out += '{';
    field("Pay");
    out += '[';
    if (hd.Pay) {
      bool first = true;
      for (const char ch : *hd.Pay) {
        if (!first) out += ' ';
        first = false;
        // Plain char may be signed, so the byte goes through unsigned char first: 0xff prints as
        // 255.
        out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(ch)));
      }
    }
    out += ']';
    field("PayLen");
    out += std::to_string(hd.PayLen);
    field("WirePayLen");
    out += std::to_string(hd.WirePayLen);
    field("WireLen");
    out += std::to_string(hd.WireLen);
    field("PureControlMessage");
    out += hd.PureControlMessage ? "true" : "false";
    out += '}';
  }
};

}  // namespace

std::string securityLevelText(int32_t level) {
  if (!security_narv_l2::SecurityLevel_IsValid(level)) return std::to_string(level);
  return security_narv_l2::SecurityLevel_Name(static_cast<security_narv_l2::SecurityLevel>(level));
}

// The scalars are exchanged rather than copied, so the source becomes absent. Otherwise it would
// still claim a size and capacity after losing its storage.
buffer::buffer(buffer&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      present_(std::exchange(other.present_, false)) {}

buffer& buffer::operator=(buffer&& other) noexcept {
  if (this != &other) {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    present_ = std::exchange(other.present_, false);
  }
  return *this;
}

buffer buffer::make(size_t size, size_t capacity) {
  buffer b;
  capacity = std::max(size, capacity);
  // With capacity 0 nothing is allocated and data() is null, yet the buffer counts as present.
  if (capacity > 0) b.data_ = std::make_unique<uint8_t[]>(capacity);
  b.size_ = size;
  b.capacity_ = capacity;
  b.present_ = true;
  return b;
}

void buffer::resize(size_t size) {
  // Storage never grows here; a length beyond the capacity is a caller's bug and is reported as
  // fatal.
  if (size > capacity_) {
    logging::Fatalf("BUG: buffer length %d beyond its capacity %d", size, capacity_);
  }
  size_ = size;
}

void buffer::reset() { *this = buffer(); }

byteView byteView::of(const buffer& b, size_t offset, size_t size) {
  if (!b.present()) return {};
  // The offset is clamped first, so the subtractions below cannot wrap. The size is bounded by the
  // capacity, not by b's length in use. In a 1024-byte buffer, offset 2 and size 3 give a view
  // with capacity 1022.
  offset = std::min(offset, b.capacity());
  size = std::min(size, b.capacity() - offset);
  return {.data = b.data() == nullptr ? nullptr : b.data() + offset,
          .size = size,
          .capacity = b.capacity() - offset,
          .present = true};
}

byteView byteView::of(std::string_view bytes) {
  return {.data = reinterpret_cast<const uint8_t*>(bytes.data()),
          .size = bytes.size(),
          .capacity = bytes.size(),
          .present = true};
}

int sizeClass(size_t n) {
  // Also keeps n = 0 away from n - 1, which would wrap to the largest size_t.
  if (n <= 1) return 0;
  // Counting the bits of n - 1 keeps an exact power of two in its own class: 1024 gives 1023, 10
  // bits, class 0, while 1025 gives 1024, 11 bits, class 1.
  const int bits = std::bit_width(n - 1);
  return std::max(0, bits - 10);
}

size_t bufClassLimit(int c) {
  if (c < 0 || c >= numBufSizes) return 0;
  // Class 7 holds 128 KiB buffers, so 8 MiB / 128 KiB = 64 still meets the count limit; class 8 is
  // down to 32 and class 13 to 1.
  return std::max<size_t>(1, std::min(kClassCountLimit, kClassBytesLimit / classSize(c)));
}

buffer bufalloc(size_t n) {
  const int c = sizeClass(n);
  // Zero needs its own test because sizeClass puts it in class 0.
  if (n == 0 || c >= numBufSizes) return buffer::make(n, n);
  bufClass& pool = cache().bufs[c];
  buffer b;
  {
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      b = std::move(pool.free.back());
      pool.free.pop_back();
    }
  }
  // An absent b means the list was empty. The new buffer is allocated and zero-filled after the
  // lock is released.
  if (!b.present()) return buffer::make(n, classSize(c));
  if (b.capacity() >= classSize(c)) {
    // Sets the length only: a reused buffer still holds its earlier bytes, unlike a fresh one.
    b.resize(n);
    return b;
  }
  logging::Errorf("BUG: found buf size %d in buffer cache for size %d", b.capacity(), classSize(c));
  return buffer::make(n, classSize(c));
}

void buffree(buffer& b) {
  // Taking ownership first leaves b absent on every path; whatever is not pooled is freed when
  // `mine` goes out of scope.
  buffer mine = std::move(b);
  b.reset();
  if (!mine.present()) return;
  const size_t capacity = mine.capacity();
  // sizeClass rounds up, so other capacities would land in a class they are too small for: 1500
  // maps to class 1, whose buffers hold 2048, and 512 maps to class 0.
  if (capacity < initialMsgBufSize || !std::has_single_bit(capacity)) return;
  const int c = sizeClass(capacity);
  if (c >= numBufSizes) return;
  bufClass& pool = cache().bufs[c];
  std::lock_guard lock(pool.mu);
  // A full list drops the buffer (after the lock is released, with `mine`).
  if (pool.free.size() < bufClassLimit(c)) pool.free.push_back(std::move(mine));
}

messagePtr msgalloc(int64_t size) {
  messagePtr m;
  {
    msgCache& pools = cache();
    std::lock_guard lock(pools.mu);
    if (!pools.msgs.empty()) {
      m = std::move(pools.msgs.back());
      pools.msgs.pop_back();
    }
  }
  if (m == nullptr) m = std::make_unique<message>();
  // The sign is tested before the cast, which would turn -5 into a huge length.
  if (size > 0) m->buf = bufalloc(static_cast<size_t>(size));
  if (const logging::Verbose v = logging::V(3)) v.Infof("msgalloc(%d) = %s", size, m->String());
  return m;
}

void msgfree(messagePtr& m) {
  if (m == nullptr) return;
  messagePtr mine = std::move(m);
  m = nullptr;
  // Logged before the buffers go, so the line still shows their addresses and sizes.
  if (const logging::Verbose v = logging::V(3)) v.Infof("msgfree(%s)", mine->String());
  // Both buffers go back before the record is overwritten; the assignment below would free their
  // storage instead of pooling it.
  buffree(mine->buf);
  buffree(mine->zbuf);
  *mine = message();
  msgCache& pools = cache();
  std::lock_guard lock(pools.mu);
  if (pools.msgs.size() < msgPoolLimit) pools.msgs.push_back(std::move(mine));
}

void message::dropBuf() {
  buf.reset();
  hdr = {};
  pay = {};
}

void fprintBytes(std::string& out, std::string_view name, const buffer& b) {
  appendDescription(out, name, b.present(), b.data(), b.size(), b.capacity());
}

void fprintBytes(std::string& out, std::string_view name, const byteView& b) {
  appendDescription(out, name, b.present, b.data, b.size, b.capacity);
}

std::string message::String() const {
  std::string out = core::Sprintf("message(%p){", static_cast<const void*>(this));
  fprintBytes(out, "buf", buf);
  fprintBytes(out, ",zbuf", zbuf);
  fprintBytes(out, ",hdr", hdr);
  fprintBytes(out, ",pay", pay);
  fprintBytes(out, ",tok", delegationToken);
  core::AppendF(out, ",checksum=%t", checksum);
  core::AppendF(out, ",signed=%t", signed_);
  core::AppendF(out, ",encrypted=%t", encrypted);
  core::AppendF(out, ",wireSecurityLevel=%v", securityLevelText(wireSecurityLevel));
  core::AppendF(out, ",boosted=%t", privacyBoosted);
  core::AppendF(out, ",hd=%+v", traceView{hd});
  out += "}";
  return out;
}

namespace internal {

// Skips both the capacity check and the list limit that buffree applies; c must be a valid class.
void plantBufferForTest(int c, buffer b) {
  bufClass& pool = cache().bufs[c];
  std::lock_guard lock(pool.mu);
  pool.free.push_back(std::move(b));
}

size_t pooledBuffersForTest(int c) {
  bufClass& pool = cache().bufs[c];
  std::lock_guard lock(pool.mu);
  return pool.free.size();
}

size_t pooledMessagesForTest() {
  msgCache& pools = cache();
  std::lock_guard lock(pools.mu);
  return pools.msgs.size();
}

void drainPoolsForTest() {
  msgCache& pools = cache();
  {
    std::lock_guard lock(pools.mu);
    pools.msgs.clear();
  }
  // Locks one class at a time, so the pools are all empty afterwards only if no other thread is
  // freeing meanwhile.
  for (bufClass& pool : pools.bufs) {
    std::lock_guard lock(pool.mu);
    pool.free.clear();
  }
}

}  // namespace internal
}  // namespace rpc
