// Parsing and text forms of addresses, their classes, and the IPv4 number.
#include "net/base/ipaddress/ipaddress.h"

#include <gtest/gtest.h>

namespace ipaddress {
namespace {

// Records a failure and goes on with an empty address, so it can be used inside table
// initializers.
IP P(std::string_view text) {
  std::optional<IP> ip = IP::Parse(text);
  EXPECT_TRUE(ip) << text;
  return ip.value_or(IP());
}

TEST(IPTest, ParseGivesMappedIPv4AndRawIPv6) {
  // The explicit length keeps the leading NUL bytes, at which a plain literal would end.
  EXPECT_EQ(P("10.1.2.3").bytes(), std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\x01\x02\x03", 16));
  EXPECT_EQ(P("2001:db8::5").bytes().size(), 16u);
  // In order: no text, too few parts, a leading zero, a part above 255, a zone, a host name and a
  // trailing space.
  for (const char* bad : {"", "10.1.2", "10.01.2.3", "256.1.1.1", "fe80::1%eth0", "myhost", "1.2.3.4 "}) {
    EXPECT_FALSE(IP::Parse(bad)) << bad;
  }
}

TEST(IPTest, TextForms) {
  struct Case {
    IP ip;
    std::string want;
  };
  // The IPv6 rows pin the compression: a lone zero group stays "0", and a longer later run beats
  // an earlier one. "::102:304" ends in the bytes 1, 2, 3, 4 but lacks the ffff prefix, so it
  // stays in hex.
  const Case cases[] = {
      {P("10.0.0.1"), "10.0.0.1"},
      {IP(std::string("\x0a\x00\x00\x01", 4)), "10.0.0.1"},
      {P("2001:db8::1"), "2001:db8::1"},
      {P("2001:db8:0:1:0:0:0:1"), "2001:db8:0:1::1"},
      {P("2001:0:0:1:0:0:0:1"), "2001:0:0:1::1"},
      {P("2001:db8:1:1:1:1:0:1"), "2001:db8:1:1:1:1:0:1"},
      {P("::"), "::"},
      {P("::1"), "::1"},
      {P("::102:304"), "::102:304"},
      {IP(), "<nil>"},
      {IP(std::string("\x01\x02\x03\x04\x05", 5)), "?0102030405"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ip.String(), c.want);
}

TEST(IPTest, GlobalUnicastExcludesSpecialRanges) {
  for (const char* yes : {"10.0.0.5", "192.168.1.2", "8.8.8.8", "2001:db8::1"}) {
    EXPECT_TRUE(P(yes).IsGlobalUnicast()) << yes;
  }
  // Loopback, unspecified, link-local, multicast and limited broadcast, with IPv6 rows for all but
  // the last.
  for (const char* no : {"127.0.0.1", "0.0.0.0", "169.254.1.1", "224.0.0.1", "255.255.255.255", "::1", "::",
                         "fe80::1", "ff02::1"}) {
    EXPECT_FALSE(P(no).IsGlobalUnicast()) << no;
  }
  EXPECT_TRUE(P("127.0.1.1").IsLoopback());
  EXPECT_TRUE(P("::1").IsLoopback());
  // Five bytes form no address, so every class test must refuse them.
  EXPECT_FALSE(IP(std::string(5, '\x01')).IsGlobalUnicast());
}

TEST(ToUint32Test, IPv4InBothFormsAndErrors) {
  const core::Result<uint32_t> mapped = ToUint32(P("10.0.0.1"));
  const core::Result<uint32_t> four = ToUint32(IP(std::string("\x0a\x00\x00\x01", 4)));
  ASSERT_TRUE(mapped.ok());
  ASSERT_TRUE(four.ok());
  EXPECT_EQ(*mapped, 0x0A000001u);
  EXPECT_EQ(*four, 0x0A000001u);
  // A first byte above 127 sets the top bit of the result, which must stay an unsigned number.
  EXPECT_EQ(*ToUint32(P("192.168.1.1")), 0xC0A80101u);

  struct Case {
    IP ip;
    std::string want;
  };
  // The address at the end of each message is in its `String()` form, including those for empty
  // and odd-length values.
  const Case bad[] = {
      {P("2001:db8::1"), "ipaddress.ToUint32: non-IPv4 address 2001:db8::1"},
      {IP(), "ipaddress.ToUint32: non-IPv4 address <nil>"},
      {IP(std::string("\x01\x02\x03\x04\x05", 5)), "ipaddress.ToUint32: non-IPv4 address ?0102030405"},
  };
  for (const Case& c : bad) {
    const core::Result<uint32_t> got = ToUint32(c.ip);
    // Stops before `error()` is read from a result that holds a number.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace ipaddress
