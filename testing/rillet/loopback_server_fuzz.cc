// Fuzz target of the loopback server's reader, fed as a hostile client feeds
// it: over a real socket, a valid upgrade request and channel options frame,
// then the fuzzer's bytes, then the end of the client's writes. The client
// reads whatever the server answers until the server closes, then waits until
// the server let the session go, so every input ends with its connection, its
// calls and their threads. Never crashes or hangs, and no input makes the
// server hold what a peer merely declares.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/temp_dir.h"
#include "net/rpc/rpc_init.h"
#include "testing/rillet/client_start.h"
#include "testing/rillet/loopback_server.h"
#include "testing/rillet/loopback_test_support.h"
#include "testing/rillet/sockets.h"

namespace {

// A session whose client went ends at once; one still held this long after
// is kept by the server, a fault (with room for a loaded machine).
constexpr core::Duration kSessionEndBound = std::chrono::seconds(60);

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made once; destroyed at exit in the reverse order, the server first.
  // Statics the core makes on first use come after it and go before it, so
  // each input ends with its session: at exit the server holds none, and its
  // end only joins its accepting thread.
  static rillet::echoService echo;
  static const core::TempDir dir("loopback_fuzz");
  static const std::unique_ptr<rillet::loopbackServer> server = rillet::echoServer("tcp", dir, echo);
  static const std::string start = rillet::clientStart(4);
  const int fd = rillet::connectLoopback(server->network(), server->address());
  // The server reads while it answers, so writing all before reading cannot
  // stall; a write the server refused by closing ends the input early.
  if (writeAll(fd, start)) {
    (void)writeAll(fd, {reinterpret_cast<const char*>(data), size});
  }
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  ::close(fd);
  if (!server->awaitSessionsHeld(0, kSessionEndBound)) {
    std::fprintf(stderr, "loopback server fuzz: the server still holds a session 60 s after its client went\n");
    std::abort();
  }
  return 0;
}
