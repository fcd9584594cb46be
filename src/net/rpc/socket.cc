// The wire connection's socket. A close never frees the descriptor under a
// running read, write or Control function: it shuts the socket down (which
// wakes a blocked read or write) and closes the descriptor once none runs.
#include "net/rpc/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "core/format.h"
#include "core/syserror.h"
#include "core/unix_socket.h"
#include "net/base/ipaddress/ipaddress.h"

namespace rpc {
namespace {

// Dials TCP and Unix stream sockets and wraps the connected descriptor for timed reads and writes.
// netDial picks dialUnix or dialTCP; both connect through connectWithin and hand the descriptor to
// FromFD, which records both addresses. Read, Write, TryWrite and Control each run between enter
// and leave, which count the running users under mu_. Close sets closed_ so that no new user
// enters, shuts the socket down, and closes the descriptor only when the count is back at zero.
core::Result<netaddr::Addr> addressOf(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return core::PathError(peer ? "getpeername" : "getsockname", "", errno);
  return netaddr::Addr::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len, SOCK_STREAM);
}

// The address's network takes the name the socket was made with ("tcp4"
// rather than "tcp").
netaddr::Addr named(const netaddr::Addr& a, const std::string& network) {
  if (a.empty()) return a;
  // An unnamed Unix socket has an empty path, so the path alone does not identify the family; the
  // network name settles it.
  if (!a.path().empty() || a.network().starts_with("unix")) return netaddr::Addr::Unix(network, a.path());
  return netaddr::Addr::Internet(network, a.ip(), a.port());
}

}  // namespace

byteReader::~byteReader() = default;
byteWriteCloser::~byteWriteCloser() = default;
std::pair<size_t, core::Error> byteWriteCloser::TryWrite(std::span<const uint8_t>) { return {0, {}}; }

// Never destroyed: a socket held by a static object closes while static
// destructors run, after a static made on first use would be gone.
const core::Error& netSocket::ErrClosed() {
  static const core::Error& err = *new core::Error(core::New("use of closed network connection"));
  return err;
}
const core::Error& netSocket::ErrDeadline() {
  static const core::Error& err = *new core::Error(core::New("i/o timeout"));
  return err;
}
const core::Error& netSocket::ErrEOF() { return core::EndOfInput(); }

// The new object owns fd before the addresses are looked up, so every error return here closes it
// through the destructor and the caller must not close it again. A socket that is not connected
// fails at getpeername.
core::Result<std::unique_ptr<netSocket>> netSocket::FromFD(int fd, std::string network) {
  std::unique_ptr<netSocket> s(new netSocket(fd, std::move(network)));
  core::Result<netaddr::Addr> local = addressOf(fd, false);
  if (!local.ok()) return local.error();
  core::Result<netaddr::Addr> remote = addressOf(fd, true);
  if (!remote.ok()) return remote.error();
  s->laddr_ = named(*local, s->network_);
  s->raddr_ = named(*remote, s->network_);
  return s;
}

// May block, since Close waits for running operations. After an explicit Close this one only gets
// ErrClosed, which is dropped.
netSocket::~netSocket() { Close(); }

// Checks closed_ and counts the user under one lock, so once closed_ is set users_ can only fall.
// Each true answer must be paired with exactly one leave.
bool netSocket::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

void netSocket::leave() {
  std::lock_guard lock(mu_);
  // Notifies with mu_ still held: after the unlock a waiting Close could finish and the object be
  // destroyed, condition variable included.
  if (--users_ == 0) idle_.notify_all();
}

core::Error netSocket::waitReady(short events) {
  std::optional<core::Time> deadline;
  {
    // SetDeadline may run on another thread, so the deadline is copied under the lock. This wait
    // keeps its copy; a changed deadline counts from the next wait on.
    std::lock_guard lock(mu_);
    deadline = deadline_;
  }
  int timeoutMs = -1;
  if (deadline) {
    // Rounds up, so 300 microseconds left becomes 1 ms and not 0, which would read as already
    // past.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - core::Now()).count();
    // Must return here: poll takes a negative timeout as no limit at all.
    if (left <= 0) return ErrDeadline();
    timeoutMs = static_cast<int>(std::min<int64_t>(left, INT_MAX));
  }
  pollfd p{fd_, events, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, timeoutMs);
    // Also taken when poll reports an error or hang-up; the recv or send that follows then finds
    // the actual condition.
    if (rc > 0) return {};
    if (rc == 0) return ErrDeadline();
    if (errno != EINTR) return core::PathError("poll", "", errno);
  }
}

std::pair<size_t, core::Error> netSocket::Read(std::span<uint8_t> out) {
  if (!enter()) return {0, ErrClosed()};
  std::pair<size_t, core::Error> result;
  for (;;) {
    if (core::Error err = waitReady(POLLIN)) {
      result.second = err;
      break;
    }
    // Readiness can be gone by the time of the call, for instance when another reader took the
    // bytes. MSG_DONTWAIT then gives EAGAIN and the loop waits again under the deadline, where a
    // blocking recv would ignore it.
    const ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
    if (n > 0) {
      result.first = static_cast<size_t>(n);
      break;
    }
    if (n == 0) {
      // A read into an empty span also returns 0, which says nothing about the end of the stream.
      if (!out.empty()) result.second = ErrEOF();
      break;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    result.second = core::PathError("read", "", errno);
    break;
  }
  leave();
  return result;
}

// Returns no error both when everything was sent and when the socket is full, so callers compare
// `done` with the size. With 10 bytes of which the first send takes 4, `done` becomes 4 and the
// next send offers the remaining 6.
core::Error netSocket::sendNow(std::span<const uint8_t> bytes, size_t& done) {
  while (done < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process; with it the call fails with EPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    return core::PathError("write", "", errno);
  }
  return {};
}

std::pair<size_t, core::Error> netSocket::Write(std::span<const uint8_t> bytes) {
  if (!enter()) return {0, ErrClosed()};
  size_t done = 0;
  core::Error err;
  // Each round sends what fits and waits for room only if bytes are left. On an error `done` still
  // counts the bytes already handed to the socket.
  while (!(err = sendNow(bytes, done)) && done < bytes.size()) {
    if ((err = waitReady(POLLOUT))) break;
  }
  leave();
  return {done, err};
}

// A single pass without waitReady: a full socket gives a short count, possibly 0, and no error.
std::pair<size_t, core::Error> netSocket::TryWrite(std::span<const uint8_t> bytes) {
  if (!enter()) return {0, ErrClosed()};
  size_t done = 0;
  core::Error err = sendNow(bytes, done);
  leave();
  return {done, err};
}

void netSocket::SetDeadline(std::optional<core::Time> deadline) {
  std::lock_guard lock(mu_);
  deadline_ = deadline;
}

core::Error netSocket::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return ErrClosed();
  closed_ = true;
  // Wakes a read or write blocked on the socket; Control functions run to
  // their end.
  ::shutdown(fd_, SHUT_RDWR);
  // The wait releases mu_, which leave needs to lower the count. Closing earlier would let the
  // system reuse the descriptor number while an operation still uses it, which would then act on
  // an unrelated file.
  idle_.wait(lock, [&] { return users_ == 0; });
  if (::close(fd_) != 0) return core::PathError("close", "", errno);
  return {};
}

// `fn` runs without mu_, so reads and writes may go on beside it. It must not call Close on this
// socket: Close would wait for the user that `fn` itself counts as.
core::Error netSocket::Control(const std::function<void(int fd)>& fn) {
  if (!enter()) return ErrClosed();
  fn(fd_);
  leave();
  return {};
}

namespace {

// Connects fd to sa, bounded by the context's deadline.
core::Error connectWithin(const core::Context& ctx, int fd, const sockaddr* sa, socklen_t len) {
  // The descriptor must be non-blocking, or connect itself could outlast the deadline. The caller
  // keeps ownership and closes it on failure.
  if (::connect(fd, sa, len) == 0) return {};
  // An interrupted connect goes on in the background just like one in progress, so both wait for
  // the socket to turn writable.
  if (errno != EINPROGRESS && errno != EINTR) return core::PathError("connect", "", errno);
  int timeoutMs = -1;
  if (std::optional<core::Time> d = ctx.Deadline()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - core::Now()).count();
    if (left <= 0) return core::DeadlineExceeded();
    timeoutMs = static_cast<int>(std::min<int64_t>(left, INT_MAX));
  }
  pollfd p{fd, POLLOUT, 0};
  int rc;
  while ((rc = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  if (rc == 0) return core::DeadlineExceeded();
  // Writable only means that the attempt has ended. For a refused connection poll returns 1 and
  // SO_ERROR holds ECONNREFUSED, which becomes the error.
  int soerr = 0;
  socklen_t soLen = sizeof soerr;
  if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &soLen) != 0) {
    return core::PathError("connect", "", errno);
  }
  if (soerr != 0) return core::PathError("connect", "", soerr);
  return {};
}

core::Result<std::unique_ptr<netSocket>> dialUnix(const core::Context& ctx, std::string network,
                                                 std::string_view path) {
  sockaddr_un addr{};
  const socklen_t len = core::UnixAddress(path, false, addr);
  if (len == 0) return core::Errorf("dial %s %s: path too long", network, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::PathError("socket", "", errno);
  if (core::Error err = connectWithin(ctx, fd, reinterpret_cast<const sockaddr*>(&addr), len)) {
    ::close(fd);
    // The text is built in its own statement because `err` is moved into the dialError next.
    std::string message = core::Sprintf("dial %s %s: %v", network, path, err);
    return core::Error(std::make_shared<const dialError>(std::move(message), std::move(err),
                                                         netaddr::Addr::Unix(network, std::string(path))));
  }
  // FromFD owns the descriptor from here on, also when it fails, so there is no close here.
  return netSocket::FromFD(fd, std::move(network));
}

core::Result<std::unique_ptr<netSocket>> dialTCP(const core::Context& ctx, std::string network,
                                                std::string_view address) {
  std::string_view hostPart, portPart;
  if (!splitHostPort(address, hostPart, portPart)) {
    return core::Errorf("dial %s %s: missing port in address", network, address);
  }
  // getaddrinfo needs NUL-terminated strings, which a string_view does not promise.
  const std::string host(hostPart), port(portPart);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  // The port must be a number: "host:http" fails without a service lookup.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return core::Errorf("dial %s %s: %s", network, address, ::gai_strerror(rc));
  }
  core::Error last = core::Errorf("dial %s %s: no address", network, address);
  // Tries the addresses in the resolver's order and returns the first that connects. The context's
  // deadline is one point in time shared by all of them, so a slow first address leaves less for
  // the second. If all fail, only the last failure is returned.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = core::PathError("socket", "", errno);
      continue;
    }
    if (core::Error err = connectWithin(ctx, fd, a->ai_addr, a->ai_addrlen)) {
      ::close(fd);
      // Copies the address into the error while the resolver's list still exists; it is freed
      // before the return.
      core::Result<netaddr::Addr> tried = netaddr::Addr::FromSockaddr(a->ai_addr, a->ai_addrlen, SOCK_STREAM);
      std::string message = core::Sprintf("dial %s %s: %v", network, address, err);
      last = core::Error(std::make_shared<const dialError>(std::move(message), std::move(err),
                                                           tried.ok() ? *tried : netaddr::Addr()));
      continue;
    }
    // Turns off Nagle's algorithm, so small writes are not held back to be merged with later ones.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(found);
    return netSocket::FromFD(fd, std::move(network));
  }
  ::freeaddrinfo(found);
  return last;
}

}  // namespace

netaddr::Addr failedDialAddr(const core::Error& err) {
  const dialError* failed = core::As<dialError>(err);
  return failed != nullptr ? failed->addr() : netaddr::Addr();
}

// For "[::1]:80" the last colon is at 5 and the bracket closes at 4, giving "::1" and "80". A bare
// "::1" is refused because its host part would be ":". The port may come out empty, as in "host:",
// and `host` may be overwritten even when the answer is false.
bool splitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return false;
    host = text.substr(1, close - 1);
  } else {
    host = text.substr(0, colon);
    if (host.find_first_of(":[]") != std::string_view::npos) return false;
  }
  port = text.substr(colon + 1);
  return true;
}

core::Result<std::unique_ptr<netSocket>> netDial(const core::Context& ctx, std::string_view network,
                                                 std::string_view address) {
  // A context that has already ended fails before any lookup or socket is made.
  if (core::Error err = ctx.Err()) return err;
  if (network == "unix") return dialUnix(ctx, std::string(network), address);
  if (network == "tcp" || network == "tcp4" || network == "tcp6") return dialTCP(ctx, std::string(network), address);
  return core::Errorf("dial %s %s: unknown network %s", network, address, network);
}

}  // namespace rpc
