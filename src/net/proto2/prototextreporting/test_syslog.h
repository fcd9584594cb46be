// For tests: a system-log daemon's socket in a test directory, the records
// it received, and report tasks run on the calling thread.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "core/unix_socket.h"
#include "net/proto2/prototextreporting/prototextreporting.h"

namespace prototextreporting {

// A datagram socket bound at `path`; invalid when it cannot be made.
inline core::UniqueFd BindDatagram(const std::string& path) {
  sockaddr_un addr;
  const socklen_t len = core::UnixAddress(path, /*abstract=*/false, addr);
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (len == 0 || !fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return core::UniqueFd();
  }
  return fd;
}

// Every datagram already waiting on `fd`, without waiting for more.
inline std::vector<std::string> Pending(const core::UniqueFd& fd) {
  std::vector<std::string> got;
  std::string buf(65536, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return got;
    got.emplace_back(buf.data(), static_cast<size_t>(n));
  }
}

// Runs report tasks at once, on the calling thread, while it lives.
class InlineTasks {
 public:
  InlineTasks() : scoped_(StartTaskOp(), [](std::function<void()> task) { task(); }) {}

 private:
  core::Replaceable<void(std::function<void()>)>::Scoped scoped_;
};

}  // namespace prototextreporting
