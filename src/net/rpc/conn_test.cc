// The wire connection over socket pairs and loopback TCP sockets: the
// watcher's times, the monitor entry, names, the starting payload format,
// close; the socket's raw access and its close rule; the TCP statistics.
#include "net/rpc/conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/fake_clock.h"
#include "net/base/netmon/netmon.h"
#include "net/rpc/core_flags.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/tcp_info.h"
#include "security/narv/platform/uds_peer_cred.h"
#include "testing/rillet/test_security.h"

namespace rpc {
namespace {

// A reader and writer that answer what the test scripted.
struct scriptedIO final : byteReader, byteWriteCloser {
  // The most bytes one Read hands out and the exact count Write reports. Neither call uses up n or
  // err, so a script answers the same way however often it is called.
  size_t n = 0;
  core::Error err;
  std::pair<size_t, core::Error> Read(std::span<uint8_t> out) override {
    // The smaller of the two sizes keeps the fill inside the caller's span: with n at 5 and an
    // 8-byte span, five bytes are written and 5 is returned, together with err.
    std::memset(out.data(), 'x', std::min(n, out.size()));
    return {std::min(n, out.size()), err};
  }
  std::pair<size_t, core::Error> Write(std::span<const uint8_t>) override { return {n, err}; }
  core::Error Close() override { return {}; }
};

std::pair<std::unique_ptr<netSocket>, std::unique_ptr<netSocket>> socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  core::Result<std::unique_ptr<netSocket>> a = netSocket::FromFD(fds[0], "unix");
  core::Result<std::unique_ptr<netSocket>> b = netSocket::FromFD(fds[1], "unix");
  return {std::move(a.value()), std::move(b.value())};
}

// A connected loopback TCP pair: the dialled end and the accepted end.
std::pair<std::unique_ptr<netSocket>, std::unique_ptr<netSocket>> tcpPair() {
  // The port stays zero from the initialiser, so bind lets the kernel choose a free one and tests
  // running side by side do not collide. getsockname then writes the chosen port back into addr
  // for the dial.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Dialling before accepting works on one thread because the kernel completes the handshake into
  // the listen backlog; accept4 then only picks up the waiting connection.
  core::Result<std::unique_ptr<netSocket>> dialled =
      netDial(core::Context::Background(), "tcp", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  EXPECT_TRUE(dialled.ok()) << dialled.error().Message();
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  core::Result<std::unique_ptr<netSocket>> other = netSocket::FromFD(accepted, "tcp");
  return {std::move(dialled.value()), std::move(other.value())};
}

std::unique_ptr<conn> connOver(std::unique_ptr<netSocket> s, rpc::side side, std::string tag = "T") {
  auto c = std::make_unique<conn>();
  connInitParams p;
  p.side = side;
  // The reader and both addresses come from the socket, so they are taken before s is moved into
  // p.fd. Moving the unique_ptr leaves the socket object where it is, so the reader's reference
  // stays good.
  p.reader = std::make_unique<bufferedReader>(*s);
  p.laddr = s->LocalAddr();
  p.raddr = s->RemoteAddr();
  p.fd = std::move(s);
  p.tag = std::move(tag);
  // Reads p.raddr, so it has to run before p itself is moved into init.
  p.ai = noClientAuthInfo(p.raddr.String());
  c->init(std::move(p));
  return c;
}

class ConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitRpc(); }
};

TEST_F(ConnTest, WatcherMovesTimesOnlyOnSuccess) {
  core::FakeClock clock;
  const core::Time start = core::Now();
  const core::Error boom = core::New("boom");
  const struct {
    // Success is decided by the error alone: five bytes with an error leave the times at start,
    // while zero bytes without one move them.
    size_t n;
    core::Error err;
    bool moves;
  } kCases[] = {{5, {}, true}, {5, boom, false}, {0, boom, false}, {0, {}, true}};
  for (const auto& c : kCases) {
    scriptedIO io;
    io.n = c.n;
    io.err = c.err;
    const netaddr::Addr a;
    connReadWriteWatcher w(io, io, a, a, start);
    // The clock runs on through the cases, to 42 seconds past start in the fourth, so the wanted
    // time is worked out afresh from Now each time. The half second shows that the watcher keeps
    // whole seconds.
    clock.Advance(std::chrono::milliseconds(10'500));
    uint8_t buf[8];
    EXPECT_EQ(w.Read(buf).first, c.n);
    EXPECT_EQ(w.Write(buf).first, c.n);
    const core::Time want = c.moves ? core::Time(std::chrono::seconds(unixSeconds(core::Now()))) : start;
    EXPECT_EQ(w.LastRead(), want) << c.n << " " << c.err.Message();
    EXPECT_EQ(w.LastWrite(), want) << c.n << " " << c.err.Message();
  }
}

// Bytes that arrive with an error are read first, the error on the read after.
TEST_F(ConnTest, BufferedReaderHandsOutBytesBeforeTheirError) {
  scriptedIO io;
  io.n = 3;
  io.err = core::New("reset");
  bufferedReader r(io, 16);
  uint8_t buf[2];
  // One fill of the 16-byte buffer takes all three bytes and the error together; the caller gets
  // the first two bytes and no error yet.
  EXPECT_EQ(r.Read(buf), (std::pair<size_t, core::Error>{2, {}}));
  // The source would give three more bytes if asked, so a count of 1 shows that the reader does
  // not refill to top up a short read.
  EXPECT_EQ(r.Read(buf), (std::pair<size_t, core::Error>{1, {}}));
  // The kept error comes out now with no bytes; a fresh read of the source would have returned two
  // more.
  EXPECT_EQ(r.Read(buf), (std::pair<size_t, core::Error>{0, io.err}));
}

TEST_F(ConnTest, MonitorEntryOnlyForInternetSockets) {
  for (bool tcp : {false, true}) {
    auto [mine, peer] = tcp ? tcpPair() : socketPair();
    // The port map is shared by the whole process, so the test compares against this count instead
    // of expecting an absolute number.
    const size_t before = netmon::PortMap().Active().size();
    // Copied now because mine is moved into the connection on the next line.
    const netaddr::Addr laddr = mine->LocalAddr(), raddr = mine->RemoteAddr();
    auto c = connOver(std::move(mine), side{false});
    if (!tcp) {
      EXPECT_EQ(c->netmonEntry, nullptr);
    } else if (netmon::Enabled()) {
      ASSERT_NE(c->netmonEntry, nullptr);
      const netmon::EntryInfo& info = c->netmonEntry->info();
      EXPECT_EQ(info.Network, "tcp");
      // init gets the ports by splitting the address text and parsing the digits, so comparing
      // with port() checks that round trip.
      EXPECT_EQ(info.LocalPort, laddr.port());
      EXPECT_EQ(info.RemotePort, raddr.port());
      EXPECT_EQ(info.RemoteIP, ipaddress::IP::Parse("127.0.0.1"));
      EXPECT_EQ(info.mode, netmon::Mode::kClient);
      EXPECT_EQ(netmon::PortMap().Active().size(), before + 1);
    }
    EXPECT_FALSE(c->ctx.Done());
    c->close();
    EXPECT_TRUE(c->ctx.Done()) << tcp;
    EXPECT_EQ(netmon::PortMap().Active().size(), before) << tcp;
    uint8_t buf[1];
    // The connection object still exists here, so the end of stream comes from close() shutting
    // the socket through the watcher, not from destruction.
    EXPECT_EQ(peer->Read(buf).second, netSocket::ErrEOF()) << tcp;
  }
}

TEST_F(ConnTest, AddrAndStringTable) {
  const struct {
    netaddr::Addr raddr;
    bool server;
    std::string addr, string;
  } kCases[] = {
      {netaddr::Addr::Internet("tcp", *ipaddress::IP::Parse("10.0.0.1"), 80), false, "10.0.0.1",
       "rpc.conn(client, 10.0.0.1:80, T)"},
      {netaddr::Addr::Internet("tcp6", *ipaddress::IP::Parse("2001:db8::1"), 443), true, "2001:db8::1",
       "rpc.conn(server, [2001:db8::1]:443, T)"},
      {netaddr::Addr::Unix("unix", "/run/sock"), false, "/run/sock", "rpc.conn(client, /run/sock, T)"},
      {netaddr::Addr(), false, "<nil>", "rpc.conn(nil)"},
  };
  for (const auto& c : kCases) {
    // init is not called: Addr and String read only the remote address, side and tag. The
    // destructor must therefore cope with a connection that was never set up.
    conn k;
    k.raddr = c.raddr;
    k.side.server = c.server;
    k.tag = "T";
    EXPECT_EQ(k.Addr(), c.addr);
    EXPECT_EQ(k.String(), c.string);
  }
}

TEST_F(ConnTest, StartingFormatFollowsTheSwitches) {
  const struct {
    uint32_t zstd, brotli, kruffle;
    int32_t want;
  } kCases[] = {{1, 0, 0, 4}, {0, 1, 0, 3}, {0, 1, 1, 3}, {0, 0, 1, 2}, {0, 0, 0, 1}, {1, 1, 1, 4}};
  // The highest enabled format wins: brotli with kruffle gives 3, and nothing enabled gives 1.
  // init stores the format once, so the switches are set before the connection is made.
  for (const auto& c : kCases) {
    zstdCompressionEnabled().store(c.zstd);
    brotliCompressionEnabled().store(c.brotli);
    kruffleCompressionEnabled().store(c.kruffle);
    auto [mine, peer] = socketPair();
    auto k = connOver(std::move(mine), side{false});
    EXPECT_EQ(k->maxSupportedCompressionFormat.load(), c.want);
    k->close();
  }
  // The switches outlive the test, and the last case leaves all three on; later tests in this
  // process get zstd alone.
  zstdCompressionEnabled().store(1);
  brotliCompressionEnabled().store(0);
  kruffleCompressionEnabled().store(0);
}

TEST_F(ConnTest, ProtocolOnlyFromWireVersionSeven) {
  auto [mine, peer] = socketPair();
  auto k = connOver(std::move(mine), side{false});
  k->AuthInfo = std::make_unique<rillet::testSecurity>();
  // Versions 6 and 7 sit on either side of the limit. protocol() reads wireProtocol on each call,
  // so one connection serves for all four.
  for (int32_t version : {4, 6, 7, 9}) {
    k->wireProtocol = version;
    EXPECT_EQ(k->protocol(), version < 7 ? "" : "testsec") << version;
  }
  k->close();
}

TEST_F(ConnTest, TCPStatistics) {
  auto [dialled, accepted] = tcpPair();
  // Every process may choose this algorithm, so its name is known exactly.
  EXPECT_FALSE(dialled->Control(
      [](int fd) { EXPECT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, "reno", 4), 0); }));
  std::optional<rpcstats::TCPInfo> info = readTCPInfo(*dialled);
  // Stops the test here, since the lines below dereference info.
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->State, 1);
  EXPECT_TRUE(info->Rtt != 0 || info->Snd_mss != 0);
  EXPECT_EQ(info->Congestion, "reno");

  auto [a, b] = socketPair();
  EXPECT_FALSE(readTCPInfo(*a).has_value());
  dialled->Close();
  EXPECT_FALSE(readTCPInfo(*dialled).has_value());
}

// The real socket keeps the raw-access rule: the local peer check works on
// it, and a closed socket refuses raw access.
TEST_F(ConnTest, RawAccessOfTheSocket) {
  for (int end : {0, 1}) {
    auto [a, b] = socketPair();
    EXPECT_TRUE(platform::VerifyUdsPeerCred(end == 0 ? *a : *b)) << end;
  }
  auto [a, b] = socketPair();
  a->Close();
  EXPECT_FALSE(platform::VerifyUdsPeerCred(*a));
  EXPECT_EQ(a->Control([](int) {}), netSocket::ErrClosed());
  EXPECT_EQ(a->Close(), netSocket::ErrClosed());
}

// A close from another thread waits for a running Control function, and a
// read blocked on the socket ends with the close.
TEST_F(ConnTest, ConcurrentCloseWaitsForControl) {
  auto [a, b] = socketPair();
  std::atomic<bool> inside{false}, release{false}, closed{false};
  // A plain int is enough: the control thread writes it, and it is read only after that thread is
  // joined.
  int seenFd = -1;
  std::thread control([&, s = a.get()] {
    s->Control([&](int fd) {
      inside.store(true);
      while (!release.load()) std::this_thread::yield();
      seenFd = fd;
      EXPECT_FALSE(closed.load());
      // F_GETFD fails with -1 on a closed descriptor, so a result of zero or more shows that it is
      // still open inside the function.
      EXPECT_GE(::fcntl(fd, F_GETFD), 0);
    });
  });
  while (!inside.load()) std::this_thread::yield();
  std::thread closer([&, s = a.get()] {
    EXPECT_FALSE(s->Close());
    closed.store(true);
  });
  // Must come before the join, since the control thread spins until it sees this.
  release.store(true);
  control.join();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_GE(seenFd, 0);

  std::atomic<bool> reading{false};
  std::thread reader([&, s = b.get()] {
    uint8_t buf[4];
    reading.store(true);
    EXPECT_FALSE(s->Read(buf).second.ok());
  });
  while (!reading.load()) std::this_thread::yield();
  EXPECT_FALSE(b->Close());
  reader.join();
}

TEST_F(ConnTest, ReadAndWriteDeadlines) {
  core::FakeClock clock;
  auto [a, b] = socketPair();
  // The fake clock stands still, so this deadline has already been reached and the read returns at
  // once instead of waiting for data.
  a->SetDeadline(core::Now());
  uint8_t buf[4] = {};
  EXPECT_EQ(a->Read(buf).second, netSocket::ErrDeadline());
  // Clears the deadline; it would still be past when the socket is read again below.
  a->SetDeadline(std::nullopt);
  EXPECT_EQ(b->Write(buf), (std::pair<size_t, core::Error>{4, {}}));
  EXPECT_EQ(a->Read(buf), (std::pair<size_t, core::Error>{4, {}}));
}

}  // namespace
}  // namespace rpc
