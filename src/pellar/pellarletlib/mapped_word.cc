// Mapping of a node agent's word file.
#include "pellar/pellarletlib/mapped_word.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/format.h"
#include "core/syserror.h"

namespace pellarletlib {

// Maps a file's first word by opening, checking the size, mapping and closing, in that order. The
// size check must come before the mapping, and the descriptor can go afterwards because a mapping
// outlives it.
core::Result<const uint32_t*> MapWord(const std::string& path, std::string_view what) {
  constexpr size_t kWordBytes = sizeof(uint32_t);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno; the later failure paths do the same.
    const int err = errno;
    ::close(fd);
    return core::PathError("fstat", path, err);
  }
  if (st.st_size < static_cast<off_t>(kWordBytes)) {
    ::close(fd);
    return core::Errorf("%s %s holds %d bytes, fewer than %d", what, path, static_cast<int64_t>(st.st_size),
                        static_cast<int>(kWordBytes));
  }
  // MAP_SHARED is what lets later writes to the file show through the pointer.
  void* mapped = ::mmap(nullptr, kWordBytes, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    const int err = errno;
    ::close(fd);
    return core::PathError("mmap", path, err);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::munmap(mapped, kWordBytes);
    return core::PathError("close", path, err);
  }
  return static_cast<const uint32_t*>(mapped);
}

}  // namespace pellarletlib
