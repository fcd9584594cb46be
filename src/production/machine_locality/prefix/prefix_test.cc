// The trie against its table of cases and a plain search; address keys.
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "production/machine_locality/prefix/iptools.h"
#include "production/machine_locality/prefix/qp.h"

namespace qp {
namespace {

std::string Match(const Trie<int>& t, std::string_view key) {
  const auto [prefix, value] = t.LongestPrefix(key);
  if (value == nullptr) return "<none>";
  // The prefix is the leading part of the key itself.
  EXPECT_EQ(prefix.data(), key.data());
  return std::string(prefix) + "=" + std::to_string(*value);
}

TEST(TrieTest, LongestPrefixRows) {
  Trie<int> empty;
  EXPECT_EQ(Match(empty, "abc"), "<none>");
  EXPECT_EQ(Match(empty, ""), "<none>");

  // "ab" first sits whole in the root's suffix; adding "abc12" pushes it down to the node for 'b'
  // and leaves "12" as the suffix under 'c'. The key "abc1" reaches that node, "12" does not match
  // the remaining "1", and the earlier match "ab=1" stands.
  Trie<int> t;
  EXPECT_FALSE(t.Set("ab", 1).has_value());
  EXPECT_FALSE(t.Set("abc12", 2).has_value());
  const std::pair<const char*, const char*> rows[] = {
      {"abc12.example", "abc12=2"}, {"abd", "ab=1"}, {"a", "<none>"}, {"ab", "ab=1"}, {"abc1", "ab=1"}, {"", "<none>"}};
  for (const auto& [key, want] : rows) EXPECT_EQ(Match(t, key), want) << key;

  // 'c' (0x63) and 'd' (0x64) share the high nibble 6, so the two keys end as neighbours in one
  // twig and differ only by low nibble.
  Trie<int> u;
  u.Set("abc", 1);
  u.Set("abd", 2);
  EXPECT_EQ(Match(u, "abc"), "abc=1");
  EXPECT_EQ(Match(u, "abdx"), "abd=2");
  // Setting a key again answers the value it replaces and leaves its neighbour alone.
  EXPECT_EQ(u.Set("abc", 3), std::optional<int>(1));
  EXPECT_EQ(Match(u, "abc"), "abc=3");

  // The empty key matches everything with an empty prefix.
  u.Set("", 9);
  // The root has children by now, so the value lands in the root itself, where each lookup starts;
  // it answers whenever nothing longer matches.
  EXPECT_EQ(Match(u, "zzz"), "=9");
  EXPECT_EQ(Match(u, ""), "=9");
  EXPECT_EQ(u.Set("", 10), std::optional<int>(9));
}

// Random keys go into the trie and a std::map side by side. The fixed seed makes each run repeat
// the same keys, so a failure can be reproduced.
TEST(TrieTest, AgreesWithAPlainSearch) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 50; ++round) {
    Trie<int> t;
    std::map<std::string, int> plain;
    // Short keys over a small alphabet (with a high byte), so that keys share
    // prefixes, are prefixes of one another and are set twice.
    auto key = [&] {
      // The three letters share the high nibble 6; 0x00, 0xf1 and 0x1f reach the lowest and
      // highest nibbles. 0xf1 would be negative as a signed char, which the trie's unsigned casts
      // must handle.
      static const char kBytes[] = {'a', 'b', 'c', '\x00', '\xf1', '\x1f'};
      std::string k;
      // Lengths run from 0 to 5, so the empty key is stored at times too.
      for (int n = static_cast<int>(rng() % 6); n > 0; --n) k += kBytes[rng() % sizeof kBytes];
      return k;
    };
    for (int i = 0; i < 40; ++i) {
      const std::string k = key();
      const std::optional<int> old = t.Set(k, i);
      const auto it = plain.find(k);
      // The map is updated only after this check, so it still holds the value that Set must
      // answer.
      EXPECT_EQ(old, it == plain.end() ? std::nullopt : std::optional<int>(it->second));
      plain[k] = i;
    }
    for (int i = 0; i < 100; ++i) {
      // Two keys joined give up to 10 bytes, so lookups can run past the longest stored key of 5.
      const std::string k = key() + key();
      const std::string* best = nullptr;
      for (const auto& [stored, value] : plain) {
        // Two different prefixes of one text cannot have the same length, so there is never a tie
        // to break.
        if (k.starts_with(stored) && (best == nullptr || stored.size() > best->size())) best = &stored;
      }
      const std::string want = best == nullptr ? "<none>" : *best + "=" + std::to_string(plain[*best]);
      EXPECT_EQ(Match(t, k), want);
    }
  }
}

}  // namespace
}  // namespace qp

namespace iptools {
namespace {

// Eight characters per byte, most significant bit first: 10 gives "00001010".
std::string Bits(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) {
    for (int bit = 7; bit >= 0; --bit) out += ((b >> bit) & 1) ? '1' : '0';
  }
  return out;
}

TEST(IptoolsTest, AddressKeys) {
  // Makes the error value that the refused inputs below are compared with.
  InitIptools();
  const std::string v4 = "4" + Bits({1, 2, 3, 4});
  // Written out by hand to check Bits itself, since later expectations are built with it.
  EXPECT_EQ(v4, "400000001000000100000001100000100");
  EXPECT_EQ(*ParseIPToEncodedString("1.2.3.4"), v4);
  // The mapped form must give the same 33 characters, not a 129-character "6" key, or IPv4 ranges
  // would miss it.
  EXPECT_EQ(*ParseIPToEncodedString("::ffff:1.2.3.4"), v4);
  EXPECT_EQ(*IPEncodedString(std::string("\x01\x02\x03\x04", 4)), v4);
  EXPECT_EQ(*ParseIPNetToEncodedString("10.0.0.0/8"), "400001010");
  // Address bits beyond the prefix length are dropped; at length 0 only the version character is
  // left.
  EXPECT_EQ(*ParseIPNetToEncodedString("10.1.2.3/0"), "4");
  const core::Result<std::string> v6 = ParseIPToEncodedString("2001:db8::1");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->size(), 129u);
  EXPECT_TRUE(v6->starts_with("6" + Bits({0x20, 0x01, 0x0d, 0xb8})));
  EXPECT_EQ(*ParseIPNetToEncodedString("2001:db8::/32"), "6" + Bits({0x20, 0x01, 0x0d, 0xb8}));
  // Prefix lengths from 0 to the address's bits; one more is refused (below).
  const std::pair<const char*, std::string> kLengths[] = {
      {"1.2.3.4/32", v4},
      {"1.2.3.4/31", v4.substr(0, 32)},
      {"0.0.0.0/0", "4"},
      {"::1/128", "6" + std::string(127, '0') + "1"},
      {"::/0", "6"},
  };
  for (const auto& [text, want] : kLengths) {
    const core::Result<std::string> key = ParseIPNetToEncodedString(text);
    ASSERT_TRUE(key.ok()) << text << ": " << key.error().Message();
    EXPECT_EQ(*key, want) << text;
  }
  // A mask that is not ones then zeros counts as length 0.
  EXPECT_EQ(*IPNetEncodedString(std::string("\x0a\x00\x00\x00", 4), std::string("\xff\x00\xff\x00", 4)), "4");

  for (const char* bad : {"1.2.3", "10.0.0.0/33", "::1/129", "::ffff:10.0.0.0/104", "300.1.1.1", "", "10.0.0.0/", "10.0.0.0/x",
                          "fe80::1%eth0", "01.2.3.4"}) {
    // A slash selects the range parser; the other texts, the empty one included, go to the address
    // parser.
    const bool net = std::string_view(bad).find('/') != std::string_view::npos;
    const core::Result<std::string> r = net ? ParseIPNetToEncodedString(bad) : ParseIPToEncodedString(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), errInvalidAddress()) << bad;
    EXPECT_EQ(r.error().Message(), "generic::invalid_argument: invalid address");
  }
  // Five bytes are neither a 4-byte nor a 16-byte address, and a range without "/" is refused
  // rather than read as a single address.
  EXPECT_EQ(IPEncodedString("12345").error(), errInvalidAddress());
  EXPECT_EQ(ParseIPNetToEncodedString("10.0.0.0").error(), errInvalidAddress());
}

}  // namespace
}  // namespace iptools
