// The test peers' sockets.
#include "testing/rillet/sockets.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rillet {
namespace {

// Appends the text of the current errno through perror and aborts, so callers have no failure path
// and go on only with a usable descriptor.
[[noreturn]] void fail(std::string_view who, std::string_view what) {
  std::perror((std::string(who) + ": " + std::string(what)).c_str());
  std::abort();
}

sockaddr_un unixAddr(const std::string& path, std::string_view who) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The longest path accepted is one byte shorter than sun_path: the zeroed struct then supplies
  // the terminating zero after the copied bytes.
  if (path.size() >= sizeof addr.sun_path) fail(who, "socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace

int listenLoopback(int backlog, std::string& address, std::string_view who) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The order matters: sin_port is still 0, so bind has the kernel pick a free port, and
  // getsockname then writes that port back into `addr`.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail(who, "listen on 127.0.0.1");
  }
  address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  return fd;
}

int listenUnix(const std::string& path, int backlog, std::string_view who) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = unixAddr(path, who);
  // bind creates the socket's file at `path` and fails if one is already there; nothing here
  // removes it.
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    fail(who, "listen on a Unix-domain socket");
  }
  return fd;
}

int connectLoopback(std::string_view network, const std::string& address, int* localPort) {
  // Any other network name takes the TCP branch. This one leaves `localPort` untouched.
  if (network == "unix") {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = unixAddr(address, "test client");
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      fail("test client", "connect to " + address);
    }
    return fd;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(address.substr(address.rfind(':') + 1).c_str())));
  socklen_t len = sizeof addr;
  // getsockname overwrites the peer's address in `addr` with the local one, so the port read below
  // is the local port.
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail("test client", "connect to " + address);
  }
  if (localPort != nullptr) *localPort = ntohs(addr.sin_port);
  return fd;
}

}  // namespace rillet
