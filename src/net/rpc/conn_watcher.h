// The buffered reader of a wire connection and the watcher every frame-layer
// read and write goes through, which keeps the time of the last successful
// read and write.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "net/base/netaddr/netaddr.h"
#include "net/rpc/socket.h"

namespace rpc {

// Reads through a buffer of a fixed size, so small reads seldom reach the
// socket. A read larger than the buffer, with the buffer empty, goes to the
// source directly.
class bufferedReader final : public byteReader {
 public:
  static constexpr size_t kClientSize = 4096;
  explicit bufferedReader(byteReader& source, size_t size = kClientSize) : source_(source), buf_(size) {}

  std::pair<size_t, core::Error> Read(std::span<uint8_t> out) override;
  // Bytes buffered and not yet read.
  size_t Buffered() const { return end_ - start_; }
  // The buffered bytes, left in the buffer.
  std::span<const uint8_t> Peeked() const { return {buf_.data() + start_, end_ - start_}; }
  // Reads once more from the source behind the buffered bytes (moved to the
  // buffer's start first). An error only when nothing was added: the
  // source's (an error that came with bytes waits for the next call) or
  // "buffer full".
  core::Error Fill();
  // Looks at the next n bytes (at most the buffer's size) without consuming
  // them; fewer and the error that stopped the filling.
  std::pair<std::span<const uint8_t>, core::Error> Peek(size_t n);
  // Consumes n buffered bytes (at most Buffered()).
  void Discard(size_t n) { start_ += std::min(n, end_ - start_); }

 private:
  byteReader& source_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
  core::Error pending_;
};

// Whole seconds of the Unix epoch.
uint64_t unixSeconds(core::Time t);

class connReadWriteWatcher {
 public:
  // Both times start at `now`. `laddr` and `raddr` name the ends in the
  // verbose lines; all must outlive the watcher.
  connReadWriteWatcher(byteReader& r, byteWriteCloser& wc, const netaddr::Addr& laddr, const netaddr::Addr& raddr,
                       core::Time now);

  std::pair<size_t, core::Error> Read(std::span<uint8_t> out);
  std::pair<size_t, core::Error> Write(std::span<const uint8_t> bytes);
  // The sink's TryWrite, watched like Write.
  std::pair<size_t, core::Error> TryWrite(std::span<const uint8_t> bytes);
  core::Error Close();
  // The time of the last successful read or write, in whole seconds.
  core::Time LastRead() const;
  core::Time LastWrite() const;

 private:
  byteReader& r_;
  byteWriteCloser& wc_;
  const netaddr::Addr& laddr_;
  const netaddr::Addr& raddr_;
  std::atomic<uint64_t> atomicLastRead_;
  std::atomic<uint64_t> atomicLastWrite_;
};

}  // namespace rpc
