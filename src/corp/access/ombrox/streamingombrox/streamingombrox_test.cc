/*
 * Checks the range-list flag twice: parsing and printing on a local cidrFlag, then the registered
 * flag with its defaults. Each table case runs Set over a value that already holds three ranges,
 * so leftovers would show in the count and the text. The second test must bring the component up
 * before it looks the flag up.
 */
#include "corp/access/ombrox/streamingombrox/streamingombrox.h"

#include <gtest/gtest.h>

namespace streamingombrox {
namespace {

TEST(CidrFlagTest, SetAndTextForm) {
  const struct {
    std::string text;
    std::string wantErr;  // empty: accepted
    size_t wantRanges;
    std::string wantString;
  } kCases[] = {
      {"10.0.0.0/8,2001:db8::/32", "", 2, "10.0.0.0/8,2001:db8::/32"},
      {"10.0.0.0/8,bogus", "invalid CIDR address: bogus", 1, "10.0.0.0/8"},
      {"", "invalid CIDR address: ", 0, ""},
      {"10.0.0.0/8,", "invalid CIDR address: ", 1, "10.0.0.0/8"},
      {"10.1.2.3/16", "", 1, "10.1.0.0/16"},
  };
  for (const auto& c : kCases) {
    cidrFlag value;
    ASSERT_FALSE(value.Set("192.0.2.0/24,198.51.100.0/24,203.0.113.0/24")) << "an earlier list to replace";
    core::Error err = value.Set(c.text);
    EXPECT_EQ(err ? err.Message() : "", c.wantErr) << c.text;
    EXPECT_EQ(value.ranges().size(), c.wantRanges) << c.text;
    EXPECT_EQ(value.String(), c.wantString) << c.text;
    EXPECT_FALSE(value.Get().has_value());
  }
}

TEST(CidrFlagTest, DefaultListsElevenRanges) {
  InitStreamingOmbrox();
  const flag::Flag* f = flag::Lookup("rpc_trampoline_ip_range");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->def_value, DefaultRanges());
  int v4 = 0, v6 = 0;
  for (const velmorip::Network& range : rpcTrampolineIPRange().ranges()) {
    (range.String().find(':') == std::string::npos ? v4 : v6)++;
  }
  EXPECT_EQ(v4, 5);
  EXPECT_EQ(v6, 6);
}

}  // namespace
}  // namespace streamingombrox
