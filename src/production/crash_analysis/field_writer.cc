// Field writing for the crash collector.
#include "production/crash_analysis/field_writer.h"

namespace ipc {

// Header and data are separate writes: a failed header stops the data, but failed data leaves the
// header already sent. With n of 0 only the header goes out.
const sigsafe::Error* FieldWriter::WriteBytes(int id, const void* data, size_t n) {
  // The field writer's out-of-range error is the global error object.
  if (id < 0 || id > 255) return sigsafe::Global();
  if (n > kMaxFieldData) n = kMaxFieldData;
  header_[0] = static_cast<char>(id);
  header_[1] = static_cast<char>(n & 0xff);
  header_[2] = static_cast<char>(n >> 8);
  if (const sigsafe::Error* err = sigsafe::Write(fd_, header_, sizeof(header_)).err) return err;
  return sigsafe::Write(fd_, data, n).err;
}

// Digits come lowest first and are then reversed: 5301 is stored as "1035". The do loop gives 0
// its one digit.
const sigsafe::Error* FieldWriter::WriteUint64(int id, uint64_t value) {
  size_t len = 0;
  do {
    uint64_text_[len++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0, j = len - 1; i < j; ++i, --j) {
    const char c = uint64_text_[i];
    uint64_text_[i] = uint64_text_[j];
    uint64_text_[j] = c;
  }
  return WriteBytes(id, uint64_text_, len);
}

}  // namespace ipc
