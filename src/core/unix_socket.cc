// Unix-domain socket addresses and connections.
#include "core/unix_socket.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace core {

socklen_t UnixAddress(std::string_view name, bool abstract, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  // A path needs its terminating zero; an abstract name is counted by length.
  if (name.size() + offset + (abstract ? 0 : 1) > sizeof(addr.sun_path)) return 0;
  std::memcpy(addr.sun_path + offset, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
}

UniqueFd DialUnix(int kind, std::string_view name, bool abstract) {
  sockaddr_un addr;
  const socklen_t len = UnixAddress(name, abstract, addr);
  if (len == 0) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  UniqueFd fd(::socket(AF_UNIX, kind | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    const int err = errno;  // kept across the close
    fd.reset();
    errno = err;
  }
  return fd;
}

}  // namespace core
