// The socket under a wire connection: a connected TCP or Unix-domain stream
// socket that owns its descriptor, with its addresses, reads and writes that
// may have a deadline, and raw access to the descriptor. netDial makes one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "net/base/netaddr/netaddr.h"
#include "net/base/rawconn/rawconn.h"

namespace rpc {

// A source of bytes: the count read and an error, possibly both at once.
class byteReader {
 public:
  virtual ~byteReader();
  virtual std::pair<size_t, core::Error> Read(std::span<uint8_t> out) = 0;
};

// A sink of bytes that can be closed.
class byteWriteCloser {
 public:
  virtual ~byteWriteCloser();
  // The count written and the error that stopped it, if any.
  virtual std::pair<size_t, core::Error> Write(std::span<const uint8_t> bytes) = 0;
  // Writes what the sink takes without waiting for room: the count written
  // (0 when it would have to wait) and an error only when one stopped it.
  // A sink that cannot tell takes nothing.
  virtual std::pair<size_t, core::Error> TryWrite(std::span<const uint8_t> bytes);
  virtual core::Error Close() = 0;
};

class netSocket final : public rawconn::Conn, public rawconn::RawConn, public byteReader, public byteWriteCloser {
 public:
  // Takes ownership of a connected stream socket; `network` is the name it
  // was dialled or accepted on ("tcp", "tcp6", "unix", ...). The addresses
  // are read from the socket.
  static core::Result<std::unique_ptr<netSocket>> FromFD(int fd, std::string network);
  ~netSocket() override;
  netSocket(const netSocket&) = delete;
  netSocket& operator=(const netSocket&) = delete;

  const std::string& network() const { return network_; }
  const netaddr::Addr& LocalAddr() const { return laddr_; }
  const netaddr::Addr& RemoteAddr() const { return raddr_; }

  // Reads at most out.size() bytes; 0 bytes and "EOF" at end of file. A read
  // or write past the deadline fails with ErrDeadline().
  std::pair<size_t, core::Error> Read(std::span<uint8_t> out) override;
  // Writes all of `bytes` unless an error stops it.
  std::pair<size_t, core::Error> Write(std::span<const uint8_t> bytes) override;
  std::pair<size_t, core::Error> TryWrite(std::span<const uint8_t> bytes) override;
  // A deadline for every later read and write; none clears it.
  void SetDeadline(std::optional<core::Time> deadline);
  // Closes the socket once; waits for a Control function that is running.
  // A second close answers ErrClosed().
  core::Error Close() override;

  core::Result<rawconn::RawConn*> SyscallConn() override { return static_cast<rawconn::RawConn*>(this); }
  core::Error Control(const std::function<void(int fd)>& fn) override;

  // "use of closed network connection", "i/o timeout", "EOF".
  static const core::Error& ErrClosed();
  static const core::Error& ErrDeadline();
  static const core::Error& ErrEOF();

 private:
  netSocket(int fd, std::string network) : fd_(fd), network_(std::move(network)) {}
  // Marks an operation in progress, or answers false when closed.
  bool enter();
  void leave();
  // Waits until fd is ready for `events` or the deadline passes.
  core::Error waitReady(short events);
  // Sends from bytes[done] on until the socket would block; advances `done`.
  core::Error sendNow(std::span<const uint8_t> bytes, size_t& done);

  std::mutex mu_;
  std::condition_variable idle_;
  int users_ = 0;  // operations and Control functions running
  bool closed_ = false;
  std::optional<core::Time> deadline_;
  const int fd_;
  const std::string network_;
  netaddr::Addr laddr_, raddr_;
};

// Splits "host:port" or "[host]:port"; false for any other form (no port,
// a host with colons outside brackets).
bool splitHostPort(std::string_view text, std::string_view& host, std::string_view& port);

// A connect that failed, with the address it was made to (the connect-error
// hooks report it); its text and cause are those of the error it wraps.
class dialError final : public core::ErrorRep {
 public:
  dialError(std::string message, core::Error cause, netaddr::Addr addr)
      : message_(std::move(message)), cause_(std::move(cause)), addr_(std::move(addr)) {}
  std::string Message() const override { return message_; }
  core::Error Unwrap() const override { return cause_; }
  const netaddr::Addr& addr() const { return addr_; }

 private:
  std::string message_;
  core::Error cause_;
  netaddr::Addr addr_;
};

// The address of the connect that failed in `err`; none when `err` holds no
// dialError.
netaddr::Addr failedDialAddr(const core::Error& err);

// A connected socket of `network` ("tcp", "tcp4", "tcp6", "unix") to
// `address` ("host:port" or a path). No timeout of its own: the context's
// deadline bounds the connect. The QoS class is not applied.
core::Result<std::unique_ptr<netSocket>> netDial(const core::Context& ctx, std::string_view network,
                                                 std::string_view address);

}  // namespace rpc
