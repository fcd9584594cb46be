// For the frame tests: a wire connection on one end of a socket pair, with
// the test security layer, and whole reads from the other end.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/log/captured_messages.h"
#include "net/rpc/conn.h"
#include "net/rpc/rpc.pb.h"
#include "testing/rillet/frame_codec.h"
#include "testing/rillet/test_security.h"

namespace rpc::frametest {

// The ERROR records of the process log, captured from the first call on.
inline logging::CapturedMessages& capturedErrors() {
  static logging::CapturedMessages& records = logging::CaptureRecordsOf(logging::Severity::kError);
  return records;
}

struct wire {
  std::unique_ptr<conn> c;
  std::unique_ptr<netSocket> peer;
  rillet::testSecurity* sec = nullptr;  // the connection's layer

  // Reads exactly n bytes from the peer end.
  std::string read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      auto [k, err] = peer->Read({reinterpret_cast<uint8_t*>(out.data()) + got, n - got});
      got += k;
      if (err) {
        ADD_FAILURE() << "peer read: " << err.Message();
        out.resize(got);
        return out;
      }
    }
    return out;
  }
  // Bytes waiting at the peer end, without blocking.
  size_t pending() const {
    int n = 0;
    peer->Control([&](int fd) {
      char probe[1];
      n = static_cast<int>(::recv(fd, probe, sizeof probe, MSG_PEEK | MSG_DONTWAIT));
    });
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  // Blocks until the peer end has bytes to read.
  void awaitBytes() const {
    peer->Control([](int fd) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
    });
  }
};

inline uint32_t le32(std::string_view b) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[0])) | static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 24;
}

// Reads one whole frame of a request header from the peer end of `w` and
// decodes it with the test codec.
inline rillet::decodedFrame readRequestFrame(wire& w) {
  const std::string pre = w.read(12);
  const std::string rest = w.read(static_cast<size_t>(le32(pre.substr(0, 4))) + le32(pre.substr(4, 4)));
  rillet::testSecurity sec;
  core::Result<rillet::decodedFrame> f = rillet::decodeFrame(pre + rest, RPC_Request(), sec);
  EXPECT_TRUE(f.ok()) << f.error().Message();
  return f.ok() ? *f : rillet::decodedFrame{};
}

// A connection of `side` over `s`, using the test security layer.
inline std::unique_ptr<conn> testConn(std::unique_ptr<netSocket> s, rpc::side side,
                                      rillet::testSecurity** layer = nullptr) {
  auto sec = std::make_unique<rillet::testSecurity>();
  if (layer != nullptr) *layer = sec.get();
  connInitParams p;
  p.side = side;
  p.reader = std::make_unique<bufferedReader>(*s);
  p.laddr = s->LocalAddr();
  p.raddr = s->RemoteAddr();
  p.fd = std::move(s);
  p.tag = "F";
  p.ai = std::move(sec);
  auto c = std::make_unique<conn>();
  c->init(std::move(p));
  return c;
}

// The two ends of a socket pair; the first end's send buffer (and the
// second's receive buffer) are `sndbuf` bytes when given.
inline std::pair<std::unique_ptr<netSocket>, std::unique_ptr<netSocket>> socketEnds(int sndbuf = 0) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  if (sndbuf > 0) {
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
  }
  auto a = netSocket::FromFD(fds[0], "unix");
  auto b = netSocket::FromFD(fds[1], "unix");
  return {std::move(a.value()), std::move(b.value())};
}

// A connection of `side` on one end of a socket pair, the raw other end.
inline wire wirePair(rpc::side side = {}, int sndbuf = 0) {
  auto [a, b] = socketEnds(sndbuf);
  wire w;
  w.peer = std::move(b);
  w.c = testConn(std::move(a), side, &w.sec);
  return w;
}

}  // namespace rpc::frametest
