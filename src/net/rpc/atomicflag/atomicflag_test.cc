// The integer value's parsing, what it stores on failure, and its texts.
#include "net/rpc/atomicflag/atomicflag.h"

#include <gtest/gtest.h>

#include <limits>

namespace atomicflag {
namespace {

TEST(Int64ValueTest, SetStoresTheParseResultEvenOnFailure) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    std::string text;
    int64_t want;
    bool fails;
  } kCases[] = {
      {"0x10", 16, false},
      {"1_000", 1000, false},
      {"-12", -12, false},
      {"+7", 7, false},
      {"0o17", 15, false},
      {"017", 15, false},
      {"0b101", 5, false},
      {"x", 0, true},
      {"", 0, true},
      {"99999999999999999999", kMax, true},
      {"-99999999999999999999", kMin, true},
  };
  for (const auto& c : kCases) {
    std::atomic<int64_t> v{42};
    int64Value value(v);
    const core::Error err = value.Set(c.text);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.text << ": " << err.Message();
    EXPECT_EQ(v.load(), c.want) << c.text;
    EXPECT_EQ(std::any_cast<int64_t>(value.Get()), c.want) << c.text;
  }
}

TEST(Int64ValueTest, TextsAndDeclaration) {
  std::atomic<int64_t> v{1024};
  int64Value value(v);
  EXPECT_EQ(value.String(), "1024");
  EXPECT_EQ(value.TypeDescription(), "int");
  EXPECT_FALSE(value.IsBoolFlag());
  v.store(-3);
  EXPECT_EQ(value.String(), "-3");

  flag::FlagSet set("test", flag::ErrorHandling::ContinueOnError);
  v.store(1024);
  flag::Flag& f = set.Var(value, "limit", "a limit");
  EXPECT_EQ(f.def_value, "1024");
  ASSERT_FALSE(set.Parse({"--limit=0x20"}));
  EXPECT_EQ(v.load(), 32) << "the flag set writes the declaring code's variable";
  EXPECT_TRUE(set.Set("limit", "many"));
  EXPECT_EQ(v.load(), 0);
}

}  // namespace
}  // namespace atomicflag
