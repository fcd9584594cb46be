#include "offline/external/base/rand/rand.h"

#include <gtest/gtest.h>

#include <set>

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

}  // namespace
}  // namespace extrand
