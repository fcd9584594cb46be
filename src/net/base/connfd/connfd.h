// The operating-system descriptor under a connection object. The QoS code
// reads socket options through it, and the RPC core applies its own socket
// settings with it. A connection either offers raw access itself or is a
// wrapper that exposes the connection it wraps.
#pragma once

#include <functional>

#include "core/error.h"
#include "core/result.h"
#include "net/base/rawconn/rawconn.h"

namespace connfd {

// A connection that wraps another one (a secure channel over a socket, a
// counting or tracing layer) and has no socket access of its own.
class Wrapper : public rawconn::Conn {
 public:
  // The wrapped connection; null when there is none.
  virtual rawconn::Conn* Inner() const = 0;

  // A wrapper reaches its socket only through Inner.
  core::Result<rawconn::RawConn*> SyscallConn() override;
};

// Runs `fn` with the descriptor under `conn`, following wrappers to the
// connection that offers raw access. The error of reaching the descriptor
// comes back unchanged, else the function's own. A null connection, or a
// wrapper whose inner connection is null, gives "cannot obtain fd from
// net.Conn of type %T" with the type at that level ("<nil>" for none).
core::Error Apply(rawconn::Conn* conn, const std::function<core::Error(int fd)>& fn);

}  // namespace connfd
