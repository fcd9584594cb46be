// The crash collector's field writer: each field is one byte of ID, the data
// length as 16-bit little-endian and at most 1024 data bytes. Signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "production/crash_analysis/sigsafe.h"

namespace ipc {

inline constexpr size_t kMaxFieldData = 1024;

class FieldWriter {
 public:
  explicit FieldWriter(int fd = -1) : fd_(fd) {}

  int fd() const { return fd_; }
  void set_fd(int fd) { fd_ = fd; }

  // Writes one field with the first 1024 bytes of the data. A field ID above
  // 255 (or below 0) writes nothing and gives the out-of-range error.
  const sigsafe::Error* WriteBytes(int id, const void* data, size_t n);
  // Writes one field whose data is the value's decimal text.
  const sigsafe::Error* WriteUint64(int id, uint64_t value);

 private:
  int fd_;
  char header_[3] = {};
  char uint64_text_[20] = {};
  [[maybe_unused]] char int32_text_[11] = {};  // for the handler's 32-bit fields
};

}  // namespace ipc
