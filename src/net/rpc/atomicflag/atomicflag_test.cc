// The integer value's parsing, what it stores on failure, and its texts.
#include "net/rpc/atomicflag/atomicflag.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>
#include <thread>
#include <string>

namespace atomicflag {
namespace {

// Exercises the three flag values over variables the tests own: what Set leaves behind for good
// and bad text, what Get and String report, and how a flag set drives them. The last test runs one
// writer against three readers to catch mixed values.
TEST(Int64ValueTest, SetStoresTheParseResultEvenOnFailure) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The prefix picks the base: 0x10 is 16, 0b101 is 5, and both 0o17 and 017 are octal, 8 + 7 =
  // 15. The two twenty-digit numbers exceed 64 bits and end at the limits.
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
    // No row expects 42, so a Set that left the variable untouched would fail.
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
  // Stored behind the value's back: it holds a reference, so String must follow.
  v.store(-3);
  EXPECT_EQ(value.String(), "-3");

  flag::FlagSet set("test", flag::ErrorHandling::ContinueOnError);
  // Must come before Var, which takes the default text from the current value; otherwise it would
  // be "-3".
  v.store(1024);
  flag::Flag& f = set.Var(value, "limit", "a limit");
  EXPECT_EQ(f.def_value, "1024");
  ASSERT_FALSE(set.Parse({"--limit=0x20"}));
  EXPECT_EQ(v.load(), 32) << "the flag set writes the declaring code's variable";
  // The failed parse replaces the 32 with 0 rather than keeping the last good value.
  EXPECT_TRUE(set.Set("limit", "many"));
  EXPECT_EQ(v.load(), 0);
}

TEST(BoolValueTest, SetStoresTheParseResultEvenOnFailure) {
  // In each row `before` is the opposite of `want`, so the store itself is tested.
  const struct {
    std::string text;
    uint32_t before;
    uint32_t want;
    bool fails;
  } kCases[] = {
      {"yes", 1, 0, true},  // refused: false, even when it held true
      {"", 1, 0, true},     {"T", 0, 1, false},     {"1", 0, 1, false},
      {"True", 0, 1, false}, {"false", 1, 0, false}, {"F", 1, 0, false},
  };
  for (const auto& c : kCases) {
    std::atomic<uint32_t> v{c.before};
    boolValue value(v);
    const core::Error err = value.Set(c.text);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.text;
    EXPECT_EQ(v.load(), c.want) << c.text;
    EXPECT_EQ(std::any_cast<bool>(value.Get()), c.want == 1) << c.text;
    EXPECT_EQ(value.String(), c.want ? "true" : "false") << c.text;
  }
  std::atomic<uint32_t> v{0};
  boolValue value(v);
  EXPECT_TRUE(value.IsBoolFlag());
  EXPECT_EQ(value.TypeDescription(), "bool");
  // A bare boolean flag on a command line sets it.
  flag::FlagSet set("test", flag::ErrorHandling::ContinueOnError);
  flag::Flag& f = set.Var(value, "switch", "a switch");
  EXPECT_EQ(f.def_value, "false");
  ASSERT_FALSE(set.Parse({"--switch"}));
  EXPECT_EQ(v.load(), 1u);
}

TEST(StringValueTest, EmptyUntilTheFirstStore) {
  TextHolder held;
  stringValue value(held);
  EXPECT_FALSE(value.Get().has_value());
  EXPECT_EQ(value.String(), "");
  EXPECT_EQ(value.TypeDescription(), "string");
  EXPECT_FALSE(value.IsBoolFlag());
  // Storing an empty text still counts as a store: Get now holds a std::string, while String
  // answers "" both before and after.
  EXPECT_FALSE(value.Set(""));
  ASSERT_TRUE(value.Get().has_value());
  EXPECT_EQ(std::any_cast<std::string>(value.Get()), "");
  EXPECT_FALSE(value.Set("h:1"));
  EXPECT_EQ(value.String(), "h:1");
  EXPECT_EQ(*held.load(), "h:1");
}

// One writer stores while readers load: every value read is one that was
// stored (or the initial one), never a mixture.
TEST(AtomicFlagTest, ReadersSeeOnlyStoredValuesConcurrent) {
  // Letters and lengths differ, so a text mixed from two stores would equal none of the three.
  const std::vector<std::string> texts = {std::string(40, 'a'), std::string(3, 'b'), std::string(200, 'c')};
  std::atomic<uint32_t> word{0};
  TextHolder text;
  boolValue boolean(word);
  stringValue holder(text);
  // Stored before the readers start; otherwise String could answer "", which they would count as
  // bad.
  holder.Set(texts[0]);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::string s = holder.String();
        if (s != texts[0] && s != texts[1] && s != texts[2]) ++bad;
        const std::string b = boolean.String();
        if (b != "true" && b != "false") ++bad;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    boolean.Set(i % 2 ? "true" : "false");
    holder.Set(texts[static_cast<size_t>(i) % texts.size()]);
  }
  done.store(true);
  // The readers use locals by reference, so they must end before the test returns.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace atomicflag
