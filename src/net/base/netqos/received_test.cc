// The received byte on real sockets and on a kernel faked through the
// get-socket-option operation, the warning guards, and the masking.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log/captured_messages.h"
#include "core/syserror.h"
#include "net/base/netqos/netqos.h"
#include "net/base/rawconn/fake_conn.h"

namespace netqos {
namespace {

// Must equal kRecvdIPTOS of received.cc, which is private to that file; a change there has to be
// repeated here.
constexpr int kIPOption = 0x1600BD76;

// The static reference makes the capture start once per process; later calls hand back the same
// sink.
logging::CapturedMessages& warnings() {
  static logging::CapturedMessages& sink = logging::CaptureRecordsOf(logging::Severity::kWarning);
  return sink;
}

// Each test starts from fresh guards and no captured warning.
class ReceivedTest : public testing::Test {
 protected:
  // The guards are process-wide, so without this reset a warning spent by one test would be
  // missing in the next, and the outcome would depend on test order.
  void SetUp() override {
    ResetGuardsForTest();
    warnings().Take();
  }
};

// The client end of a loopback TCP connection of `family`, or -1 where the
// host has no such loopback.
int loopbackClient(int family, std::vector<int>& keep) {
  const int listener = socket(family, SOCK_STREAM, 0);
  if (listener < 0) return -1;
  // Stored at once, so the caller's Closer also closes the listener when a later step fails.
  keep.push_back(listener);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname below writes the chosen
  // port back into addr for connect.
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  }
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  const int client = socket(family, SOCK_STREAM, 0);
  if (client < 0) return -1;
  // The listen backlog lets the connection complete before accept is called, so one thread can
  // play both ends.
  if (connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(client);
    return -1;
  }
  // The server end is kept open for the length of the test. The client is not put in keep: it
  // belongs to the caller, who hands it to a connection that closes it.
  const int server = accept(listener, nullptr, nullptr);
  if (server >= 0) keep.push_back(server);
  return client;
}

// Closes the descriptors that no connection object owns. The tests declare it before the
// connection, so it is destroyed after it.
struct Closer {
  std::vector<int> fds;
  ~Closer() {
    for (int fd : fds) close(fd);
  }
};

// The TCP-level option is refused on this socket, and the domain check then returns 0 before any
// guard is spent.
TEST_F(ReceivedTest, UnixSocketGivesZeroWithoutWarning) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Closer peer{{fds[1]}};
  rawconn::FakeOwnedConn conn(fds[0]);
  EXPECT_EQ(receivedVTOS(&conn).byte(), 0);
  EXPECT_TRUE(warnings().Take().empty());
}

// Runs against the real kernel and expects it to refuse the options at both the TCP and the IP
// level. The second connection fails the same way but finds both guards spent, so it adds no
// warning.
TEST_F(ReceivedTest, KernelWithoutTheOptionsWarnsOnceEach) {
  Closer keep;
  const int first = loopbackClient(AF_INET, keep.fds);
  const int second = loopbackClient(AF_INET, keep.fds);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  rawconn::FakeOwnedConn a(first), b(second);
  EXPECT_EQ(receivedVTOS(&a).byte(), 0);
  const std::vector<std::string> got = warnings().Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "Fall-back to VELMOR_RECVD_IP_TOS");
  // Only the start is compared, since the rest is the error text of the running kernel.
  EXPECT_EQ(got[1].rfind("QOS support not detected. Cannot get QOS: ", 0), 0u) << got[1];
  EXPECT_EQ(receivedVTOS(&b).byte(), 0);
  EXPECT_TRUE(warnings().Take().empty());
}

TEST_F(ReceivedTest, LevelsTriedFollowTheSocketsIPVersions) {
  std::vector<int> levels;
  auto recording = GetsockoptOp().ScopedReplace([&](int fd, int level, int option, void* value, socklen_t* len) {
    // Records just the IP-level reads; the TCP-level option and the domain queries pass through
    // unrecorded. Each call still goes to the real operation, so the levels seen follow from the
    // socket's true state.
    if (option == kIPOption) levels.push_back(level);
    return GetsockoptOp().real()(fd, level, option, value, len);
  });
  Closer keep;
  const int v4 = loopbackClient(AF_INET, keep.fds);
  ASSERT_GE(v4, 0);
  rawconn::FakeOwnedConn v4conn(v4);
  EXPECT_EQ(receivedVTOS(&v4conn).byte(), 0);
  EXPECT_EQ(levels, std::vector<int>{IPPROTO_IP});

  // An unconnected socket is enough here, because its family and IPV6_V6ONLY setting alone decide
  // which levels are tried.
  for (const int v6only : {0, 1}) {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) GTEST_SKIP() << "no IPv6 sockets on this host";
    ASSERT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only), 0);
    rawconn::FakeOwnedConn v6conn(fd);
    // Drops the levels recorded for the previous socket.
    levels.clear();
    EXPECT_EQ(receivedVTOS(&v6conn).byte(), 0);
    // The order is part of the check: with IPV6_V6ONLY off, the IPv6 level has to come before the
    // IPv4 level.
    const std::vector<int> want = v6only ? std::vector<int>{IPPROTO_IPV6} : std::vector<int>{IPPROTO_IPV6, IPPROTO_IP};
    EXPECT_EQ(levels, want) << "IPV6_V6ONLY " << v6only;
    EXPECT_EQ(ipVersions(fd).v4, v6only == 0);
  }
}

// A kernel that answers the TCP-level option with `tcp` (or refuses it when
// negative) and the IPv6-level record with `record`, on an IPv6 socket.
auto fakeKernel(int tcp, std::optional<velmorTOS> record) {
  // Captures by copy, because the returned function outlives the arguments of fakeKernel.
  return [=](int, int level, int option, void* value, socklen_t* len) {
    if (level == IPPROTO_TCP && option == 1729) {
      if (tcp < 0) return ENOPROTOOPT;
      std::memcpy(value, &tcp, sizeof tcp);
      return 0;
    }
    if (level == SOL_SOCKET && option == SO_DOMAIN) {
      const int family = AF_INET6;
      std::memcpy(value, &family, sizeof family);
      return 0;
    }
    if (level == IPPROTO_IPV6 && option == IPV6_V6ONLY) {
      const int off = 0;
      std::memcpy(value, &off, sizeof off);
      return 0;
    }
    // Answers only when the caller offers exactly the two bytes of velmorTOS, so a wrong length
    // shows up as a refused read.
    if (level == IPPROTO_IPV6 && option == kIPOption && record && *len == 2) {
      std::memcpy(value, &*record, 2);
      return 0;
    }
    // Whatever is not faked above is refused, the IPv4-level record included.
    return ENOPROTOOPT;
  };
}

TEST_F(ReceivedTest, KernelThatOffersTheOptions) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Closer peer{{fds[1]}};
  // The socket pair merely supplies an open descriptor. The fake reports AF_INET6 for it, so the
  // code does not take the Unix-domain exit.
  rawconn::FakeOwnedConn conn(fds[0]);
  {
    // 0x1F7 has a bit above the low eight, which the read must drop to give 0xF7. The TCP level
    // answers, so no fall-back warning is written.
    auto kernel = GetsockoptOp().ScopedReplace(fakeKernel(0x1F7, std::nullopt));
    EXPECT_EQ(receivedVTOS(&conn).byte(), 0xF7);
  }
  {
    // With -1 the TCP level refuses and the IPv6 record answers. Setting flags to 0xFF shows that
    // the second byte does not leak into the result.
    auto kernel = GetsockoptOp().ScopedReplace(fakeKernel(-1, velmorTOS{.tos = 0x20, .flags = 0xFF}));
    EXPECT_EQ(receivedVTOS(&conn).byte(), 0x20);
  }
  // Covers both blocks: the first wrote nothing, and the second fell back but succeeded, so the
  // not-supported warning is absent.
  EXPECT_EQ(warnings().Take(), std::vector<std::string>{"Fall-back to VELMOR_RECVD_IP_TOS"});
}

// The not-supported warning carries the error of the last read tried: the
// IPv4 level's, else the IPv6 level's, else the TCP level's. Each level of
// this kernel refuses with an error of its own.
TEST_F(ReceivedTest, NotSupportedWarningCarriesTheLastErrorMet) {
  const struct {
    const char* name;
    int family, v6only;
    int want;  // the error named
  } kCases[] = {
      {"IPv4", AF_INET, 0, EPERM},
      {"IPv6 carrying IPv4", AF_INET6, 0, EPERM},
      {"IPv6 only", AF_INET6, 1, EACCES},
      {"another family", AF_PACKET, 0, ENOPROTOOPT},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so each case must make the guards fresh itself or only
    // the first would warn.
    ResetGuardsForTest();
    warnings().Take();
    auto kernel = GetsockoptOp().ScopedReplace([&](int, int level, int option, void* value, socklen_t*) {
      if (level == SOL_SOCKET && option == SO_DOMAIN) {
        std::memcpy(value, &c.family, sizeof c.family);
        return 0;
      }
      if (level == IPPROTO_IPV6 && option == IPV6_V6ONLY) {
        std::memcpy(value, &c.v6only, sizeof c.v6only);
        return 0;
      }
      // The two IP levels refuse with different errors, so the text tells which came last. On a
      // socket carrying both versions EACCES is met first and EPERM replaces it; with IPv6 only,
      // EACCES stays.
      if (level == IPPROTO_IPV6 && option == kIPOption) return EACCES;
      if (level == IPPROTO_IP && option == kIPOption) return EPERM;
      // Answers the TCP-level read. For AF_PACKET neither IP level is tried, so this is the error
      // that the warning names.
      return ENOPROTOOPT;
    });
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Closer peer{{fds[1]}};
    rawconn::FakeOwnedConn conn(fds[0]);
    EXPECT_EQ(receivedVTOS(&conn).byte(), 0);
    EXPECT_EQ(warnings().Take(), (std::vector<std::string>{"Fall-back to VELMOR_RECVD_IP_TOS",
                                                           "QOS support not detected. Cannot get QOS: " +
                                                               core::ErrnoText(c.want)}));
  }
}

// The first call spends the not-supported guard with the connection's own error, so the null
// connection gives 0 silently. The TCP connection further down then warns of the fall-back alone,
// though its reads fail too.
TEST_F(ReceivedTest, UnreachableDescriptorSharesTheNotSupportedGuard) {
  rawconn::FakeSocketlessConn socketless;
  EXPECT_EQ(receivedVTOS(&socketless).byte(), 0);
  EXPECT_EQ(receivedVTOS(nullptr).byte(), 0);
  EXPECT_EQ(warnings().Take(), std::vector<std::string>{"connection holds no socket"});
  Closer keep;
  const int fd = loopbackClient(AF_INET, keep.fds);
  ASSERT_GE(fd, 0);
  rawconn::FakeOwnedConn conn(fd);
  EXPECT_EQ(receivedVTOS(&conn).byte(), 0);
  EXPECT_EQ(warnings().Take(), std::vector<std::string>{"Fall-back to VELMOR_RECVD_IP_TOS"});
}

// With all guards spent, a TCP connection that would otherwise give two warnings gives none. The
// second half checks that near misses of the suffix spend nothing.
TEST_F(ReceivedTest, CorporateHostSpendsEveryGuard) {
  spendGuardsOnCorporateHost("host1.corp.velmor.com");
  const WarningGuards spent = SpentGuards();
  EXPECT_TRUE(spent.notSupported && spent.nscNotAllowed && spent.tosNotAllowed && spent.fallbackToIPTOS &&
              spent.fallbackToIPv6TClass);
  Closer keep;
  const int fd = loopbackClient(AF_INET, keep.fds);
  ASSERT_GE(fd, 0);
  rawconn::FakeOwnedConn conn(fd);
  EXPECT_EQ(receivedVTOS(&conn).byte(), 0);
  EXPECT_TRUE(warnings().Take().empty());

  ResetGuardsForTest();
  // Near misses: the bare domain with no host label before it, a name cut one letter short, and
  // the parent domain.
  for (std::string_view host : {"corp.velmor.com", "host1.corp.velmor.co", "velmor.com"}) {
    spendGuardsOnCorporateHost(host);
    const WarningGuards fresh = SpentGuards();
    EXPECT_FALSE(fresh.notSupported || fresh.nscNotAllowed || fresh.tosNotAllowed || fresh.fallbackToIPTOS ||
                 fresh.fallbackToIPv6TClass)
        << host;
  }
}

TEST(ReceivedQOSTest, MasksTheReceivedByte) {
  // 0x14 and 0x37 hold both bits of 0x14 and are masked with 0xF4. 0x1B holds one of them and 0xE3
  // none, so 0xF0 applies and gives 0x10 and 0xE0.
  const std::pair<uint8_t, uint8_t> kCases[] = {{0x14, 0x14}, {0x37, 0x34}, {0x1B, 0x10}, {0xE3, 0xE0}, {0x00, 0x00}};
  for (const auto& [received, want] : kCases) {
    EXPECT_EQ(MaskReceived(received).byte(), want) << int(received);
    // Feeds the same byte through the TCP-level option, so the masking is checked on the whole
    // path from a connection as well as alone.
    auto kernel = GetsockoptOp().ScopedReplace(fakeKernel(received, std::nullopt));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Closer peer{{fds[1]}};
    rawconn::FakeOwnedConn conn(fds[0]);
    EXPECT_EQ(ReceivedQOS(&conn).byte(), want) << int(received);
  }
}

}  // namespace
}  // namespace netqos
