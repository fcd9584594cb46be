// The limit flag's parsing and text form, the start-up hook's override rules,
// and the published snapshot after start-up.
#include "net/rpc/userconnectionlimitconfig/userconnectionlimitconfig.h"

#include <gtest/gtest.h>

#include "base/velmor/init.h"

namespace userconnectionlimitconfig {
namespace {

// Checks the limit text's parsing and printing, then the merge rules, then the whole start-up
// path. The first three tests use local limitMap values or call computeLimits directly and so
// touch no shared state. The last one works on the process-wide configuration, which is not reset
// here, so its checks for an empty map and a default of -1 hold only while the hook has not yet
// run in this process.
TEST(LimitMapTest, AcceptedValues) {
  const struct {
    std::string text;
    Limits want;
    std::string string;
  } kCases[] = {
      {"alice:5,-:10", {{"alice", 5}, {"-", 10}}, "-:10,alice:5"},
      {"alice:-1", {{"alice", -1}}, "alice:-1"},
      {"-:10", {{"-", 10}}, "-:10"},
      {"", {}, ""},
      {"ab:1,a:2", {{"ab", 1}, {"a", 2}}, "a:2,ab:1"},
      {"bob:2147483647,eve:-2147483648", {{"bob", 2147483647}, {"eve", -2147483648}},
       "bob:2147483647,eve:-2147483648"},
  };
  for (const auto& c : kCases) {
    limitMap value;
    ASSERT_FALSE(value.Set("zed:1")) << "an earlier value to replace";
    // An error tests true, so EXPECT_FALSE means the text was accepted. Comparing whole maps below
    // shows that the earlier zed entry is replaced and not merged, even by the empty text.
    EXPECT_FALSE(value.Set(c.text)) << c.text;
    EXPECT_EQ(value.limits(), c.want) << c.text;
    // The any_cast throws unless the std::any holds exactly a Limits, so this also pins the type
    // Get hands out.
    EXPECT_EQ(std::any_cast<Limits>(value.Get()), c.want) << c.text;
    EXPECT_EQ(value.String(), c.string) << c.text;
  }
}

TEST(LimitMapTest, RefusedValuesKeepTheEarlierMap) {
  const struct {
    std::string text, want;
  } kCases[] = {
      {"alice:5,alice:6", "duplicate user \"alice\""},
      {"alice:5,", "invalid format for \"\", expected \"user:limit\""},
      {":5", "empty user for \":5\", expected \"user:limit\""},
      {"alice", "invalid format for \"alice\", expected \"user:limit\""},
      {"a:b:c", "invalid format for \"a:b:c\", expected \"user:limit\""},
      {"alice:x", "invalid limit \"x\": strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"alice: 5", "invalid limit \" 5\": strconv.ParseInt: parsing \" 5\": invalid syntax"},
      {"alice:2147483648",
       "invalid limit \"2147483648\": strconv.ParseInt: parsing \"2147483648\": value out of range"},
  };
  for (const auto& c : kCases) {
    limitMap value;
    ASSERT_FALSE(value.Set("bob:1"));
    core::Error err = value.Set(c.text);
    // Compares the full message, including the number parser's own text wrapped at its end, so a
    // change of wording in either place shows here.
    EXPECT_EQ(err.Message(), c.want) << c.text;
    // Valid pairs ahead of the bad one must not get through: in "alice:5,alice:6" the first pair
    // parses, yet only bob may remain.
    EXPECT_EQ(value.limits(), (Limits{{"bob", 1}})) << c.text;
  }
}

TEST(ComputeLimitsTest, OverrideRules) {
  const std::string kIgnored = "the override limits can only lower the limit.";
  const struct {
    std::string name;
    Limits flag, overrides;
    int32_t wantDefault;
    Limits want;
    std::vector<std::string> warnings;
  } kCases[] = {
      {"flag only", {{"alice", 5}, {"-", 10}}, {}, 10, {{"alice", 5}, {"-", 10}}, {}},
      {"no default entry", {{"alice", 5}}, {}, -1, {{"alice", 5}}, {}},
      {"override lowers", {{"alice", 5}}, {{"alice", 3}}, -1, {{"alice", 3}}, {}},
      {"override above", {{"alice", 5}}, {{"alice", 7}}, -1, {{"alice", 5}},
       {"Ignored override limit(alice:7): " + kIgnored}},
      {"override equal", {{"alice", 5}}, {{"alice", 5}}, -1, {{"alice", 5}},
       {"Ignored override limit(alice:5): " + kIgnored}},
      {"override without flag entry", {}, {{"bob", 4}}, -1, {{"bob", 4}}, {}},
      {"override above the default", {{"-", 3}}, {{"bob", 4}}, 3, {{"-", 3}},
       {"Ignored override limit(bob:4): " + kIgnored}},
      {"override for every user", {{"-", 10}}, {{"-", 1}}, 10, {{"-", 10}}, {"Override for \"-\" is not allowed."}},
      {"negative override", {{"alice", 5}}, {{"alice", -1}}, -1, {{"alice", 5}},
       {"Override for limit(-1) < 0 is not allowed."}},
  };
  for (const auto& c : kCases) {
    // Each row starts from a default of -1, so another wantDefault can only come from the "-"
    // entry of the flag's map.
    const Effective got = computeLimits(c.flag, c.overrides, -1);
    EXPECT_EQ(got.defaultLimit, c.wantDefault) << c.name;
    EXPECT_EQ(got.userLimits, c.want) << c.name;
    EXPECT_EQ(got.warnings, c.warnings) << c.name;
  }
}

TEST(SnapshotTest, PublishedByTheStartUpHook) {
  // Has to come before velmor::Init, which can only parse a flag and run a hook that are already
  // registered.
  InitUserConnectionLimitConfig();
  EXPECT_TRUE(Snapshot().empty());
  EXPECT_EQ(DefaultLimit(), -1);
  const char* argv[] = {"prog", "--rpc_connection_limit_per_user=alice:5", nullptr};
  // The count of 2 leaves out the closing null pointer, as with the argv of main.
  velmor::Init(2, const_cast<char**>(argv));
  Limits copy = Snapshot();
  EXPECT_EQ(copy, (Limits{{"alice", 5}}));
  // Changes the caller's copy only; the next Snapshot must not show mallory.
  copy["mallory"] = 1;
  EXPECT_EQ(Snapshot(), (Limits{{"alice", 5}}));
  // The flag has no "-" entry, so the hook leaves the default at -1.
  EXPECT_EQ(DefaultLimit(), -1);
}

}  // namespace
}  // namespace userconnectionlimitconfig
