// Small file-system operations with the system's error texts.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace core {

// Creates `path` and every missing parent with `mode` (before the file-creation
// mask). An existing directory is fine; an existing non-directory is an error
// ("mkdir /a: not a directory").
Error MkdirAll(std::string_view path, mode_t mode);
// Everything before the last "/" ("" when there is none, "/" for "/x").
std::string_view DirPart(std::string_view path);
// Permission bits in the ten-character form: 0644 gives "-rw-r--r--".
std::string ModeText(mode_t mode);
// Writes all of `data` to `fd`, retrying short and interrupted writes; the
// system error ("write: <message>") of the first failed write.
Error WriteAll(int fd, std::string_view data);
// The whole content of a file; the system error of open or read ("open <path>:
// no such file or directory").
Result<std::string> ReadFile(std::string_view path);
// Lexical clean-up of a path: repeated "/" and "." elements removed, ".."
// resolved against the elements before it.
std::string CleanPath(std::string_view path);

// A whole file mapped read-only, for reading large files (executables) without
// copying them. Move-only; the mapping ends with the object.
class MappedFile {
 public:
  // The system error of open, fstat or mmap ("open <path>: <message>").
  static Result<MappedFile> Open(std::string_view path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedFile(void* data, size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace core
