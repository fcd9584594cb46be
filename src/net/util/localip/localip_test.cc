// Resolving the local addresses from hosts-file fixtures and injected
// interfaces, and the five-minute cache under a fake clock.
#include "net/util/localip/localip.h"

#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/fake_clock.h"
#include "core/temp_dir.h"

namespace localip {
namespace {

using ::testing::ElementsAre;

// Tests hosts-file parsing, the interface fallback and cache expiry without using the machine's
// real network settings. The fixture replaces the three operations with lambdas that read its
// members, so a test changes the outcome by assigning a member or rewriting the temporary file. It
// clears the process-wide cache before and after each test, and reads_ tells whether a call
// resolved again or was answered from the cache.
IP P(std::string_view text) { return IP::Parse(text).value_or(IP()); }
// Gives the 4-byte form; P gives an IPv4 address in 16 bytes.
IP Four(std::string_view text) { return P(text).To4().value_or(IP()); }

// A temporary hosts file, an injected host name and interface list, and a
// count of the hosts-file reads (each resolution asks for the path once).
class LocalIPTest : public ::testing::Test {
 protected:
  // The lambdas look at the members when called, so hosts_ can be assigned in the body, after they
  // are installed.
  LocalIPTest()
      : host_(HostnameOp().ScopedReplace([this]() -> core::Result<std::string> { return hostname_; })),
        path_(HostsPathOp().ScopedReplace([this] {
          ++reads_;
          return hosts_;
        })),
        ifaces_(InterfaceAddrsOp().ScopedReplace([this]() -> core::Result<std::vector<IP>> {
          if (iface_error_) return iface_error_;
          return interfaces_;
        })) {
    hosts_ = dir_.File("hosts");
    ResetCacheForTest();
  }
  ~LocalIPTest() override {
    ResetCacheForTest();
  }
  // The temporary stream truncates the old text and closes at the end of the statement, so the new
  // text is on disk before anything reads it.
  void WriteHosts(const std::string& text) { std::ofstream(hosts_, std::ios::binary) << text; }

  std::string hostname_ = "myhost";
  std::vector<IP> interfaces_;
  core::Error iface_error_;
  int reads_ = 0;
  core::TempDir dir_{"localip_test"};
  std::string hosts_;
  // The three replacements are declared last and so destroyed first, which restores the operations
  // before the members their lambdas use are gone.
  core::Replaceable<core::Result<std::string>()>::Scoped host_;
  core::Replaceable<std::string()>::Scoped path_;
  core::Replaceable<core::Result<std::vector<IP>>()>::Scoped ifaces_;
};

TEST_F(LocalIPTest, ResolveFromHostsFileOrInterfaces) {
  // Nine bytes of address and space plus 65536 more exceed the line limit.
  const std::string long_line = "10.9.9.9 " + std::string(65536, 'x') + "\n";
  struct Case {
    std::string name, host, hosts;
    std::vector<IP> want;
  };
  // Loopback and link-local entries are mixed in, so the two expected addresses also show the
  // filtering.
  interfaces_ = {P("127.0.0.1"), P("::1"), P("169.254.1.1"), Four("10.0.0.5"), P("fe80::1"), Four("192.168.1.2")};
  const std::vector<IP> from_interfaces = {Four("10.0.0.5"), Four("192.168.1.2")};
  const Case cases[] = {
      {"alias then host then comment", "myhost", "10.1.2.3 alias myhost # note\n", {P("10.1.2.3")}},
      {"letter case differs", "MyHost", "10.1.2.3 alias myhost # note\n", from_interfaces},
      {"loopback skipped", "myhost", "127.0.1.1 myhost\n", from_interfaces},
      {"ipv6", "myhost", "2001:db8::5 myhost\n", {P("2001:db8::5")}},
      {"crlf", "myhost", "10.1.2.3 myhost\r\n", {P("10.1.2.3")}},
      {"commented out", "myhost", "# 10.1.2.3 myhost\n", from_interfaces},
      {"bad address, later name kept looking", "myhost", "bogus myhost\n10.4.4.4\tmyhost\n", {P("10.4.4.4")}},
      {"repeats in file order", "myhost", "10.1.1.1 myhost\n\n10.2.2.2 myhost\n10.1.1.1 myhost",
       {P("10.1.1.1"), P("10.2.2.2"), P("10.1.1.1")}},
      {"match after a too-long line", "myhost", long_line + "10.1.2.3 myhost\n", from_interfaces},
      {"match before a too-long line", "myhost", "10.1.2.3 myhost\n" + long_line + "10.5.5.5 myhost\n",
       {P("10.1.2.3")}},
  };
  for (const Case& c : cases) {
    hostname_ = c.host;
    WriteHosts(c.hosts);
    core::Result<std::vector<IP>> got = resolveLocalIPs();
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
    // Hosts-file results keep the 16-byte form, while interface results are reduced to 4 bytes.
    for (const IP& ip : *got) EXPECT_EQ(ip.bytes().size(), c.want == from_interfaces ? 4u : 16u) << c.name;
  }
}

TEST_F(LocalIPTest, ResolveErrors) {
  core::Result<std::vector<IP>> got = resolveLocalIPs();  // no hosts file yet
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "error opening hosts file: open " + hosts_ + ": no such file or directory");

  // An empty file opens without error but names no host, which forces the interface step.
  WriteHosts("");
  iface_error_ = core::New("no interfaces");
  got = resolveLocalIPs();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "error resolving network interface addresses: no interfaces");

  // Replaces the fixture's own host name for the rest of the test. The interface error is still
  // set, so the message seen next shows that the host name is asked first.
  auto no_host = HostnameOp().ScopedReplace([]() -> core::Result<std::string> { return core::New("uname"); });
  got = resolveLocalIPs();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "error resolving local hostname: uname");
}

TEST_F(LocalIPTest, CacheKeepsTheListForFiveMinutes) {
  core::FakeClock clock;
  WriteHosts("10.1.2.3 myhost\n");
  EXPECT_THAT(LocalIPs(), ElementsAre(P("10.1.2.3")));
  clock.Advance(std::chrono::seconds(299));
  LocalIPs();
  // Exactly 300 seconds have now passed, and the entry is still valid.
  clock.Advance(std::chrono::seconds(1));
  std::vector<IP> copy = LocalIPs();
  EXPECT_EQ(reads_, 1);
  copy.clear();  // the caller's copy; the cache keeps its own
  EXPECT_THAT(LocalIPs(), ElementsAre(P("10.1.2.3")));
  // One nanosecond past the limit is enough to cause the second read.
  clock.Advance(std::chrono::nanoseconds(1));
  LocalIPs();
  EXPECT_EQ(reads_, 2);
}

TEST_F(LocalIPTest, EmptyResultResolvesEveryCall) {
  core::FakeClock clock;
  WriteHosts("");
  interfaces_ = {P("127.0.0.1"), P("::1")};
  EXPECT_TRUE(LocalIPs().empty());
  EXPECT_TRUE(LocalIPs().empty());
  // The clock did not move, so the second read comes from the empty result alone.
  EXPECT_EQ(reads_, 2);
}

TEST_F(LocalIPTest, FailedRefreshGivesEmptyListAndWritesStandardError) {
  core::FakeClock clock;
  WriteHosts("10.1.2.3 myhost\n");
  ASSERT_EQ(LocalIPs().size(), 1u);
  clock.Advance(std::chrono::seconds(301));
  // With the file gone, the expired cache cannot be refreshed.
  unlink(hosts_.c_str());
  testing::internal::CaptureStderr();
  const std::vector<IP> got = LocalIPs();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error resolving local IPs: error opening hosts file: open " + hosts_ + ": no such file or directory\n");
  EXPECT_TRUE(got.empty());
  WriteHosts("10.7.7.7 myhost\n");
  // The clock stands still here too: the failed call stored nothing, so this one resolves again.
  EXPECT_THAT(LocalIPs(), ElementsAre(P("10.7.7.7")));
}

}  // namespace
}  // namespace localip
