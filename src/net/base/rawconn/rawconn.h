// Raw access to the socket descriptor under a connection. Connection types of
// the network layer implement it; code that must apply a socket option or read
// the kernel's view of a socket (the local-socket peer check, the descriptor
// lookup of the QoS code, the RPC core's own socket settings) goes through it
// and never keeps the descriptor beyond one call.
#pragma once

#include <functional>

#include "core/error.h"
#include "core/result.h"

namespace rawconn {

// Access to one socket descriptor.
class RawConn {
 public:
  virtual ~RawConn();

  // Runs `fn` with the descriptor, synchronously on the calling thread, and
  // answers nil; answers an error without running `fn` when it cannot (the
  // connection was closed before the call).
  //
  // Rule every implementation keeps: while `fn` runs, the descriptor stays
  // open and its number is not reused, even when another thread closes the
  // connection meanwhile. That close waits for `fn` to return, or takes
  // effect once it has returned. `fn` must not close the connection itself.
  virtual core::Error Control(const std::function<void(int fd)>& fn) = 0;
};

// A connection that may hold a socket.
class Conn {
 public:
  virtual ~Conn();

  // Raw access to the connection's socket, owned by the connection and valid
  // as long as it is; an error when the connection holds no socket.
  virtual core::Result<RawConn*> SyscallConn() = 0;
};

}  // namespace rawconn
