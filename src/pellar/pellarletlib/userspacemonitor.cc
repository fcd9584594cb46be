// Socket, send and limit of the userspace monitoring channel.
#include "pellar/pellarletlib/userspacemonitor.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "core/format.h"
#include "core/syserror.h"
#include "pellar/pellarletlib/mapped_word.h"
#include "pellar/pellarletlib/userspace_monitor.pb.h"

namespace userspacemonitor {

// Hands the node agent one encoded record per datagram over a socket that is addressed anew at
// each send, and maps the limit file whose word a Limit then reads without further system calls.
core::Result<int> OpenSocket() {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::PathError("socket", "", errno);
  return fd;
}

core::Error SendMessages(int fd, const pellar::UserspaceData& data, const std::string& path) {
  std::string bytes;
  if (!data.SerializeToString(&bytes)) return core::New("proto: cannot serialize pellar.UserspaceData");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte stays free for the terminating zero: with a 108-byte sun_path, 107 characters pass
  // and 108 are refused here.
  if (path.size() >= sizeof addr.sun_path) return core::PathError("sendto", path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The length covers the family, the path and its terminating zero, which the zeroed addr already
  // holds.
  const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&addr),
                             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1));
  if (n < 0) return core::PathError("sendto", path, errno);
  return core::Error();
}

core::Result<Limit> CreateLimit(const std::string& path) {
  core::Result<const uint32_t*> word = pellarletlib::MapWord(path, "limit file");
  if (!word.ok()) return word.error();
  return Limit(*word);
}

}  // namespace userspacemonitor
