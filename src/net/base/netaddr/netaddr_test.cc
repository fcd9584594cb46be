// Addresses of real loopback and Unix-domain sockets, and text forms.
#include "net/base/netaddr/netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/format.h"
#include "core/temp_dir.h"
#include "core/unique_fd.h"

namespace netaddr {
namespace {

// The local address of a socket bound to `sa`, as the kernel reports it.
core::Result<Addr> BoundAddr(int family, int type, const sockaddr* sa, socklen_t len, core::UniqueFd& fd) {
  fd = core::UniqueFd(::socket(family, type, 0));
  if (!fd.valid()) return core::Errorf("socket failed");
  // The tests on internet sockets leave the port at zero, so the kernel picks a free one here and
  // getsockname below is the way to learn it.
  if (::bind(fd.get(), sa, len) != 0) return core::Errorf("bind failed");
  sockaddr_storage got{};
  // Passed in as the room available and overwritten with the length the kernel filled in. That
  // length goes on to FromSockaddr, since a Unix-domain address is shorter than the storage around
  // it.
  socklen_t got_len = sizeof(got);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&got), &got_len) != 0) return core::Errorf("getsockname");
  return Addr::FromSockaddr(reinterpret_cast<const sockaddr*>(&got), got_len, type);
}

TEST(NetAddrTest, LoopbackTcpListener) {
  // Zero initialisation leaves sin_port at 0, which asks bind for a free port. The number differs
  // from run to run, so the expected text below is built from addr->port().
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  core::UniqueFd fd;
  core::Result<Addr> addr = BoundAddr(AF_INET, SOCK_STREAM, reinterpret_cast<sockaddr*>(&in), sizeof(in), fd);
  ASSERT_TRUE(addr.ok()) << addr.error().Message();
  EXPECT_GT(addr->port(), 0);
  EXPECT_EQ(addr->String(), core::Sprintf("127.0.0.1:%d", addr->port()));
  EXPECT_EQ(addr->network(), "tcp");
  EXPECT_TRUE(addr->IsTCP());
  EXPECT_FALSE(addr->IsUDP());
  EXPECT_EQ(core::Sprintf("%v", *addr), addr->String());
}

TEST(NetAddrTest, Ipv6LoopbackUdpSocket) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_loopback;
  core::UniqueFd fd;
  core::Result<Addr> addr = BoundAddr(AF_INET6, SOCK_DGRAM, reinterpret_cast<sockaddr*>(&in6), sizeof(in6), fd);
  // A host without IPv6 cannot bind ::1, so the test is skipped there instead of failing.
  if (!addr.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << addr.error().Message();
  // The brackets keep the colons of the address apart from the one before the port.
  EXPECT_EQ(addr->String(), core::Sprintf("[::1]:%d", addr->port()));
  EXPECT_TRUE(addr->IsUDP());
  EXPECT_FALSE(addr->IsTCP());
}

// A dual-stack IPv6 listener sees an IPv4 client in its IPv4-mapped form,
// which prints dotted and without brackets.
TEST(NetAddrTest, Ipv4MappedPeerPrintsDotted) {
  core::UniqueFd listener(::socket(AF_INET6, SOCK_STREAM, 0));
  if (!listener.valid()) GTEST_SKIP() << "no IPv6 sockets here";
  int off = 0;
  // Must come before bind, after which Linux refuses to change the option. It is set explicitly
  // because the default is a system setting, and with it on the IPv4 client below could not reach
  // this listener.
  ASSERT_EQ(::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)), 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) GTEST_SKIP() << "bind [::]";
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  // `any` went into bind with port 0. It is reused here to receive the port the kernel chose,
  // which the client needs.
  socklen_t any_len = sizeof(any);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&any), &any_len), 0);

  core::UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Both fields hold the port in network byte order, so it is copied without htons or ntohs.
  to.sin_port = any.sin6_port;
  // A blocking connect can finish before accept is called, because the kernel completes the
  // handshake into the listen queue. That lets one thread play both sides.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  core::UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted.valid());

  sockaddr_storage peer{};
  socklen_t peer_len = sizeof(peer);
  ASSERT_EQ(::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len), 0);
  // The accepted socket belongs to the IPv6 listener, so its peer has this family although the
  // client socket is AF_INET.
  ASSERT_EQ(peer.ss_family, AF_INET6);
  core::Result<Addr> addr = Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&peer), peer_len, SOCK_STREAM);
  ASSERT_TRUE(addr.ok()) << addr.error().Message();
  // The address keeps its 16-byte mapped form; the dotted text checked next is a matter of
  // printing.
  EXPECT_EQ(addr->ip().bytes().size(), 16u);
  EXPECT_EQ(addr->String(), core::Sprintf("127.0.0.1:%d", addr->port()));
}

TEST(NetAddrTest, UnixDomainSocketGivesItsPath) {
  core::TempDir dir;
  const std::string path = dir.path() + "/s";
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // Strictly less, so that one byte of sun_path stays free for the terminating NUL, which the zero
  // initialisation of `un` supplies.
  ASSERT_LT(path.size(), sizeof(un.sun_path));
  std::memcpy(un.sun_path, path.data(), path.size());
  core::UniqueFd fd;
  // The length covers the bytes before sun_path, the path and its NUL. With sun_path at offset 2,
  // a path of 10 characters gives 2 + 10 + 1 = 13.
  core::Result<Addr> addr = BoundAddr(AF_UNIX, SOCK_STREAM, reinterpret_cast<sockaddr*>(&un),
                                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1), fd);
  ASSERT_TRUE(addr.ok()) << addr.error().Message();
  // The address length counted the NUL, yet the text must end with the path's last character.
  EXPECT_EQ(addr->String(), path);
  EXPECT_EQ(addr->network(), "unix");
  EXPECT_FALSE(addr->IsTCP());
  EXPECT_FALSE(addr->IsUDP());
}

TEST(NetAddrTest, TextForms) {
  struct Case {
    Addr addr;
    std::string want;
  };
  // From the top: an address with no value, an IPv4-mapped address printed dotted, an IPv6 address
  // in brackets, an empty IP that leaves just the colon and port, and a Unix path printed as it
  // stands.
  const Case cases[] = {
      {Addr(), "<nil>"},
      {Addr::Internet("tcp", *ipaddress::IP::Parse("::ffff:10.1.2.3"), 80), "10.1.2.3:80"},
      {Addr::Internet("tcp6", *ipaddress::IP::Parse("fe80::1"), 443), "[fe80::1]:443"},
      {Addr::Internet("udp4", ipaddress::IP(), 53), ":53"},
      {Addr::Unix("unixgram", "/run/x"), "/run/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.addr.String(), c.want);
}

TEST(NetAddrTest, RefusedSocketAddresses) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // Four bytes reach past the family and port but stop before sin_addr, so a known family with too
  // short a length must be refused.
  EXPECT_FALSE(Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&in), 4, SOCK_STREAM).ok());
  EXPECT_FALSE(Addr::FromSockaddr(nullptr, 0, SOCK_STREAM).ok());
  sockaddr other{};
  // A family that is neither internet nor Unix-domain. The length is that of a whole sockaddr,
  // unlike the truncated case above.
  other.sa_family = AF_PACKET;
  EXPECT_FALSE(Addr::FromSockaddr(&other, sizeof(other), SOCK_STREAM).ok());
}

}  // namespace
}  // namespace netaddr
