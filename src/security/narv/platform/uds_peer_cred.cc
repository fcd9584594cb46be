// The local-socket peer check: SO_PEERCRED against the real user and group IDs.
#include "security/narv/platform/uds_peer_cred.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/log/log.h"
#include "core/syserror.h"
#include "net/base/rawconn/rawconn.h"

namespace platform {
namespace {

constexpr logging::Level kVerbosity = 2;

// The peer's credentials, or none (with the record written) when the kernel
// does not give them.
std::optional<ucred> readPeerCred(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    const core::Error err = core::New(core::ErrnoText(errno));
    logging::V(kVerbosity).Infof("unix.GetsockoptUcred(%v, unix.SOL_SOCKET, unix.SO_PEERCRED) = (%v)", fd, err);
    return std::nullopt;
  }
  return cred;
}

}  // namespace

bool VerifyUdsPeerCred(rawconn::Conn& conn) {
  core::Result<rawconn::RawConn*> raw = conn.SyscallConn();
  if (!raw.ok()) {
    logging::V(kVerbosity).Infof("failed to extract RawConn out of net.Conn, err=(%v).", raw.error());
    return false;
  }
  std::optional<ucred> peer;
  if (const core::Error err = (*raw)->Control([&peer](int fd) { peer = readPeerCred(fd); })) {
    logging::V(kVerbosity).Infof("failed to execute Control() on RawConn, err=(%v)", err);
    return false;
  }
  if (!peer) return false;
  if (peer->uid == ::getuid() && peer->gid == ::getgid()) return true;
  logging::V(kVerbosity).Infof("uid/gid check failed: selfUid=%d, peerUid=%d, selfGid=%d, peerGid=%d", ::getuid(),
                               peer->uid, ::getgid(), peer->gid);
  return false;
}

}  // namespace platform
