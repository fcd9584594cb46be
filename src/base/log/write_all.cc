// Whole writes to a file descriptor.
#include "base/log/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace logging {

// Drops the accepted prefix from the view after each write(), so an error midway leaves the
// earlier bytes already written; empty data makes no system call.
core::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::New(std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace logging
