// The buffered reader and the read-write watcher.
#include "net/rpc/conn_watcher.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "base/log/log.h"

namespace rpc {

std::pair<size_t, core::Error> bufferedReader::Read(std::span<uint8_t> out) {
  if (out.empty()) return {0, {}};
  if (start_ == end_) {
    // Bytes that came with an error are handed out first; the error comes
    // on the read after them.
    if (pending_) return {0, std::exchange(pending_, core::Error())};
    if (out.size() >= buf_.size()) return source_.Read(out);
    start_ = end_ = 0;
    auto [n, err] = source_.Read(buf_);
    end_ = n;
    if (n == 0) return {0, err};
    pending_ = err;
  }
  const size_t k = std::min(out.size(), end_ - start_);
  std::memcpy(out.data(), buf_.data() + start_, k);
  start_ += k;
  return {k, {}};
}

core::Error bufferedReader::Fill() {
  if (pending_) return std::exchange(pending_, core::Error());
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) return core::New("bufio: buffer full");
  auto [n, err] = source_.Read(std::span<uint8_t>(buf_).subspan(end_));
  end_ += n;
  if (n == 0) return err ? err : core::New("bufio: no progress reading");
  pending_ = err;
  return {};
}

std::pair<std::span<const uint8_t>, core::Error> bufferedReader::Peek(size_t n) {
  n = std::min(n, buf_.size());
  while (Buffered() < n) {
    if (core::Error err = Fill()) return {Peeked(), err};
  }
  return {Peeked().first(n), {}};
}

uint64_t unixSeconds(core::Time t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

connReadWriteWatcher::connReadWriteWatcher(byteReader& r, byteWriteCloser& wc, const netaddr::Addr& laddr,
                                           const netaddr::Addr& raddr, core::Time now)
    : r_(r), wc_(wc), laddr_(laddr), raddr_(raddr), atomicLastRead_(unixSeconds(now)),
      atomicLastWrite_(unixSeconds(now)) {}

namespace {
std::string_view textOf(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace

std::pair<size_t, core::Error> connReadWriteWatcher::Read(std::span<uint8_t> out) {
  auto [n, err] = r_.Read(out);
  if (!err) atomicLastRead_.store(unixSeconds(core::Now()), std::memory_order_relaxed);
  if (const logging::Verbose v = logging::V(3)) {
    v.Infof("%v->%s: Read = %d, %v, %q", laddr_, raddr_.String(), n, err, textOf(out.first(n)));
  }
  return {n, err};
}

std::pair<size_t, core::Error> connReadWriteWatcher::Write(std::span<const uint8_t> bytes) {
  auto [n, err] = wc_.Write(bytes);
  if (!err) atomicLastWrite_.store(unixSeconds(core::Now()), std::memory_order_relaxed);
  if (const logging::Verbose v = logging::V(3)) {
    v.Infof("%v->%s: Write = %d, %v, %q", laddr_, raddr_.String(), n, err, textOf(bytes.first(n)));
  }
  return {n, err};
}

std::pair<size_t, core::Error> connReadWriteWatcher::TryWrite(std::span<const uint8_t> bytes) {
  auto [n, err] = wc_.TryWrite(bytes);
  if (n > 0 && !err) atomicLastWrite_.store(unixSeconds(core::Now()), std::memory_order_relaxed);
  if (const logging::Verbose v = logging::V(3)) {
    v.Infof("%v->%s: TryWrite = %d, %v, %q", laddr_, raddr_.String(), n, err, textOf(bytes.first(n)));
  }
  return {n, err};
}

core::Error connReadWriteWatcher::Close() {
  core::Error err = wc_.Close();
  if (const logging::Verbose v = logging::V(3)) v.Infof("%v->%s: Close = %v", laddr_, raddr_.String(), err);
  return err;
}

core::Time connReadWriteWatcher::LastRead() const {
  return core::Time(std::chrono::seconds(atomicLastRead_.load(std::memory_order_relaxed)));
}
core::Time connReadWriteWatcher::LastWrite() const {
  return core::Time(std::chrono::seconds(atomicLastWrite_.load(std::memory_order_relaxed)));
}

}  // namespace rpc
