// The in-memory record of one frame and the process-wide pools its byte
// buffers and the records themselves come from. Every frame a wire connection
// sends or receives is built or taken apart in a `message`; the pools keep a
// steady stream of frames free of allocation: buffers come in fourteen size
// classes of 1 KiB << c (1 KiB to 8 MiB), larger ones bypass the pools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/format.h"
#include "net/rpc/rpctrace/rpctrace.h"

namespace rpc {

// Frame buffers of the first size class hold 1 KiB; class c holds 1024 << c.
inline constexpr size_t initialMsgBufSize = 1024;
inline constexpr int numBufSizes = 14;

// A byte buffer with an exact capacity. It is absent (no storage at all),
// present with capacity 0, or present with `capacity()` bytes of storage of
// which the first `size()` are in use. Move-only: a buffer has one owner.
class buffer {
 public:
  buffer() = default;
  buffer(buffer&& other) noexcept;
  buffer& operator=(buffer&& other) noexcept;
  buffer(const buffer&) = delete;
  buffer& operator=(const buffer&) = delete;
  ~buffer() = default;

  // A present buffer of length `size` and capacity `capacity` (>= size),
  // zero-filled.
  static buffer make(size_t size, size_t capacity);

  bool present() const { return present_; }
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::span<uint8_t> bytes() { return {data_.get(), size_}; }
  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }

  // Sets the length; `size` must not exceed the capacity.
  void resize(size_t size);
  // Makes the buffer absent, freeing its storage.
  void reset();

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool present_ = false;
};

// A view of bytes owned elsewhere (a buffer of the same record, or the
// caller's): address, length and the capacity up to the end of the storage
// it points into. Nothing to release.
struct byteView {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  bool present = false;

  // The bytes of `b` from `offset` on, `size` long; capacity to b's end.
  static byteView of(const buffer& b, size_t offset, size_t size);
  // Bytes the caller keeps alive; capacity equals the length.
  static byteView of(std::string_view bytes);
  std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
};

// The frame record. Fields in the order of the frame's life: the frame buffer
// and the decompression scratch buffer (owned), views of the header and
// payload, the protection asked for and applied, the delegation token, and
// the trace view of the frame's byte counts.
struct message {
  buffer buf;
  buffer zbuf;
  byteView hdr;
  byteView pay;
  bool checksum = false;
  bool signed_ = false;  // "signed" is a keyword
  bool encrypted = false;
  bool privacyBoosted = false;
  int32_t wireSecurityLevel = 0;  // security_narv_l2::SecurityLevel
  byteView delegationToken;
  rpctrace::Payload hd;
  // Sending: the storage of hd.Pay, the frame writer's copy of the first
  // payload bytes for logging.
  std::string payLog;

  // "message(%p){buf(...),zbuf(...),hdr(...),pay(...),tok(...),checksum=%t,
  // signed=%t,encrypted=%t,wireSecurityLevel=%v,boosted=%t,hd=%+v}".
  std::string String() const;
  // Gives up `buf` without pooling it: a pending socket write may still read
  // it, so it must never be handed out again.
  void dropBuf();
};

using messagePtr = std::unique_ptr<message>;

// A buffer of length n: exact and unpooled for 0 or more than 8 MiB, else of
// its class's capacity, from the class's free list when it holds one.
buffer bufalloc(size_t n);
// Hands `b` back to its class's free list when its capacity is exactly a
// class size (and the list has room), drops it otherwise; `b` is absent after.
void buffree(buffer& b);
// A zeroed record from the record pool; with size > 0 its `buf` comes from
// bufalloc(size). At verbosity 3 logs "msgalloc(%d) = %s".
messagePtr msgalloc(int64_t size);
// Nothing for an absent record. Otherwise logs "msgfree(%s)" at verbosity 3,
// frees both buffers, zeroes the record, returns it to the pool and leaves
// `m` absent.
void msgfree(messagePtr& m);

// Appends `name` and the description of a buffer: "(nil)" when absent,
// "(0,0,0)" with capacity 0, else "(0x%x,%d,%d)" (address, length, capacity).
void fprintBytes(std::string& out, std::string_view name, const buffer& b);
void fprintBytes(std::string& out, std::string_view name, const byteView& b);

// The name of a wire security level (security_narv_l2::SecurityLevel); the
// number for a value the enumeration lacks.
std::string securityLevelText(int32_t level);

// The size class of n bytes: max(0, L - 10) with L the significant bits of
// n - 1; numBufSizes or more is too large to pool.
int sizeClass(size_t n);

// The side of a wire connection: "client" (false) or "server" (true).
struct side {
  bool server = false;
  std::string_view String() const { return server ? "server" : "client"; }
};

// The most buffers a class's free list keeps: 64, and no more than 8 MiB of
// buffers, but at least one. Beyond that a freed buffer is dropped, so a
// burst does not pin its memory for the life of the process.
size_t bufClassLimit(int c);
// The most idle records the record pool keeps.
inline constexpr size_t msgPoolLimit = 256;

namespace internal {
// Test seams: put `b` into class c's free list as it is (whatever its
// capacity); count the idle buffers of a class and the idle records; empty
// every pool.
void plantBufferForTest(int c, buffer b);
size_t pooledBuffersForTest(int c);
size_t pooledMessagesForTest();
void drainPoolsForTest();
}  // namespace internal

}  // namespace rpc
