// Splitting "host:port".
#include "net/http/velmorhttp/host_port.h"

#include <gtest/gtest.h>

namespace velmorhttp {
namespace {

// Most refused rows fail at a different check of the splitter. In "[::1]:8]0" the first "]" is at
// 4 and the last colon at 5, so the bracket check passes and only the search for a stray "]" from
// 5 on refuses it.
TEST(HostPortTest, SplitTable) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view host, port;
  };
  const Case cases[] = {
      {"10.0.0.1:80", true, "10.0.0.1", "80"},
      {"[fd5c:7e1a:44d0::1]:1234", true, "fd5c:7e1a:44d0::1", "1234"},
      {"[fe80::1%eth0]:22", true, "fe80::1%eth0", "22"},
      {"host:", true, "host", ""},
      {":80", true, "", "80"},
      {"[]:80", true, "", "80"},
      {"", false, "", ""},
      {"host", false, "", ""},
      {"fd5c:7e1a:44d0::1", false, "", ""},  // an address without a port
      {"[::1]", false, "", ""},
      {"[::1", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"[[::1]:80", false, "", ""},
      {"]:80", false, "", ""},
      {"a]:80", false, "", ""},
      {"[::1]:8]0", false, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<HostPort> got = SplitHostPort(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    // A refused text has no parts to compare, so the empty host and port in those rows go unread.
    if (!got) continue;
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace velmorhttp
