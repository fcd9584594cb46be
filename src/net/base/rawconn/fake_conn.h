// Test doubles of the raw-descriptor interface: a connection that owns a
// descriptor and can be closed, and a connection that holds no socket.
#pragma once

#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include "net/base/rawconn/rawconn.h"

namespace rawconn {

// Owns one descriptor (an end of a socket pair, an accepted socket, a pipe
// end, ...). Control holds the reader side of a lock while its function
// runs, and Close takes the writer side, so a close waits for a running
// function: the rule of RawConn.
class FakeOwnedConn final : public Conn, public RawConn {
 public:
  explicit FakeOwnedConn(int fd) : fd_(fd) {}
  ~FakeOwnedConn() override { Close(); }
  FakeOwnedConn(const FakeOwnedConn&) = delete;
  FakeOwnedConn& operator=(const FakeOwnedConn&) = delete;

  core::Result<RawConn*> SyscallConn() override { return static_cast<RawConn*>(this); }

  core::Error Control(const std::function<void(int fd)>& fn) override {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return ClosedError();
    fn(fd_);
    return {};
  }

  void Close() {
    std::unique_lock lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The error of Control after Close.
  static const core::Error& ClosedError() {
    static const core::Error err = core::New("use of closed network connection");
    return err;
  }

 private:
  std::shared_mutex mu_;
  int fd_;
};

// A connection object with no socket under it.
class FakeSocketlessConn final : public Conn {
 public:
  core::Result<RawConn*> SyscallConn() override { return NoSocketError(); }

  static const core::Error& NoSocketError() {
    static const core::Error err = core::New("connection holds no socket");
    return err;
  }
};

}  // namespace rawconn
