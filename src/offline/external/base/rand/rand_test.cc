#include "offline/external/base/rand/rand.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace extrand {
namespace {

TEST(CryptoStringTest, DrawsFromTheAlphabet) {
  const std::string alphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    auto s = CryptoString(3);
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s->size(), 3u);
    for (char c : *s) {
      EXPECT_NE(alphabet.find(c), std::string::npos) << c;
      seen.insert(c);
    }
  }
  EXPECT_GT(seen.size(), 40u);  // 600 draws over 57 characters
}

TEST(CryptoStringTest, UsesTheReplaceableSourceAndStopsAtItsError) {
  int calls = 0;
  auto guard = RandInt().ScopedReplace([&](int64_t bound) -> core::Result<int64_t> {
    EXPECT_EQ(bound, 57);
    if (++calls == 2) return core::New("no entropy");
    return bound - 1;
  });
  auto s = CryptoString(3);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "no entropy");
  EXPECT_EQ(calls, 2);
  calls = -10;
  EXPECT_EQ(*CryptoString(2), "99");
}

// Each draw is an index into the alphabet, in its order.
TEST(CryptoStringTest, EveryIndexPicksItsCharacter) {
  int64_t next = 0;
  auto guard = RandInt().ScopedReplace([&](int64_t) -> core::Result<int64_t> { return next++; });
  auto s = CryptoString(57);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789");
  EXPECT_EQ(*CryptoString(0), "");
}

// The default draw takes words from the kernel's source and keeps only those
// below the largest multiple of the bound (for 57: 18446744073709551561), so
// that every result is equally likely; a failed word read is its error.
TEST(RandIntTest, DefaultRejectsWordsThatWouldBiasTheResult) {
  struct Case {
    const char* name;
    int64_t bound;
    std::vector<core::Result<uint64_t>> words;
    std::string want;  // the value, or the error's text
    size_t drawn;
  };
  const Case cases[] = {
      {"first word kept", 57, {uint64_t{58}}, "1", 1},
      {"the multiple itself is refused", 57, {uint64_t{18446744073709551561u}, uint64_t{3}}, "3", 2},
      {"the largest word below it is kept", 57, {uint64_t{18446744073709551560u}}, "56", 1},
      {"the largest word is refused", 57, {UINT64_MAX, UINT64_MAX, uint64_t{57}}, "0", 3},
      {"a bound of one", 1, {UINT64_MAX - 1}, "0", 1},
      {"a failed read", 57, {core::Result<uint64_t>(core::New("reading random bytes: EIO"))},
       "reading random bytes: EIO", 1},
      {"a refused word and then a failed read", 57,
       {UINT64_MAX, core::Result<uint64_t>(core::New("gone"))}, "gone", 2},
      {"no bound", 0, {}, "random bound must be positive", 0},
      {"a negative bound", -5, {}, "random bound must be positive", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t drawn = 0;
    auto words = RandomWord().ScopedReplace([&]() -> core::Result<uint64_t> {
      if (drawn >= c.words.size()) return core::New("more words drawn than the case has");
      return c.words[drawn++];
    });
    const core::Result<int64_t> got = RandInt().real()(c.bound);
    EXPECT_EQ(got.ok() ? std::to_string(*got) : got.error().Message(), c.want);
    EXPECT_EQ(drawn, c.drawn);
  }
}

}  // namespace
}  // namespace extrand
