/*
 * Checks how region listings are parsed, how the two prompts turn a selection into an answer, and
 * how the two location lists call velctl and word their errors. Nothing is asked or executed: the
 * tests swap the runPrompt or doStdout hook for a lambda and hold the guard in a local for as long
 * as the fake is needed. The fakes return canned text, which the real prompt and list functions
 * then process.
 */
#include "offline/customer_onboard/prendix/perm/prompt.h"

#include <gtest/gtest.h>

namespace perm {
namespace {

TEST(ParseRegionsTest, Table) {
  struct Case { std::string out; std::vector<std::string> want; };
  const Case cases[] = {
      {"", {}},
      {"us-east1\neurope-west1\n", {"us-east1", "europe-west1"}},
      {"us-east1\neurope-west1\n\n", {"us-east1", "europe-west1"}},
      {"global\r\n", {"global"}},
      {"no-final-lf", {"no-final-lf"}},
      // Blank lines are no items; the names lose the white space around them.
      {"global\n\n \t\r\nus-east1\n", {"global", "us-east1"}},
      {" \tglobal \r\n\tus-east1\r", {"global", "us-east1"}},
      {"\n\n \n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRegions(c.out), c.want) << c.out;
}

TEST(PromptTest, RunPromptScriptsYesNoAndCountryOnly) {
  // Used purely as a switch: while it is empty the fake picks "United Kingdom", which
  // promptLocations turns into "GB"; the push_back before promptYesNo makes the same fake answer
  // "Yes".
  std::vector<std::vector<std::string>> seen;
  auto guard = runPrompt().ScopedReplace([&](selectIface&) -> core::Result<std::pair<int, std::string>> {
    return std::make_pair(0, std::string(seen.empty() ? "United Kingdom" : "Yes"));
  });
  auto code = promptLocations();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, "GB");
  seen.push_back({});
  auto yes = promptYesNo();
  ASSERT_TRUE(yes.ok());
  EXPECT_TRUE(*yes);
}

TEST(PromptTest, SelectionFailuresAreWrapped) {
  auto guard = runPrompt().ScopedReplace(
      [](selectIface&) -> core::Result<std::pair<int, std::string>> { return core::New("^C"); });
  EXPECT_EQ(promptYesNo().error().Message(), "prompt failed ^C");
  EXPECT_EQ(promptLocations().error().Message(), "locations prompt failed ^C");
}

TEST(PromptTest, VelctlListsAndTheirFailures) {
  // The fake overwrites argv on every call, program name first, so each expectation on it has to
  // come before the next list call.
  std::vector<std::string> argv;
  bool fail = false;
  auto guard = doStdout().ScopedReplace(
      [&](const std::string& p, const std::vector<std::string>& a) -> core::Result<std::string> {
        argv = a;
        argv.insert(argv.begin(), p);
        if (fail) return core::New("exit status 1");
        return std::string("us-central1\n");
      });
  auto kms = listKMSLocations();
  ASSERT_TRUE(kms.ok());
  EXPECT_EQ(argv, (std::vector<std::string>{"velctl", "kms", "locations", "list", "--format=value(LOCATION_ID)"}));
  auto buckets = listBucketLocations();
  ASSERT_TRUE(buckets.ok());
  EXPECT_EQ(argv, (std::vector<std::string>{"velctl", "compute", "regions", "list", "--format=value(NAME)"}));
  // The parsed region comes first and the six fixed names follow it, in this order.
  EXPECT_EQ(*buckets, (std::vector<std::string>{"us-central1", "asia", "eu", "us", "asia1", "eur4", "nam4"}));
  fail = true;
  EXPECT_EQ(listKMSLocations().error().Message(), "exec kms locations list: exit status 1");
  EXPECT_EQ(listBucketLocations().error().Message(), "exec compute regions list: exit status 1");
}

// A key-management list without a location is refused naming the command;
// the bucket locations still offer the fixed multi-regions.
TEST(PromptTest, VelctlListsWithoutANameInThem) {
  // The output holds nothing but blank lines, so parsing succeeds with zero items, a different
  // case from the failing command above.
  auto guard = doStdout().ScopedReplace([](const std::string&, const std::vector<std::string>&)
                                            -> core::Result<std::string> { return std::string("\n \r\n"); });
  EXPECT_EQ(listKMSLocations().error().Message(), "velctl kms locations list gave no locations");
  auto buckets = listBucketLocations();
  ASSERT_TRUE(buckets.ok()) << buckets.error().Message();
  EXPECT_EQ(*buckets, (std::vector<std::string>{"asia", "eu", "us", "asia1", "eur4", "nam4"}));
}

}  // namespace
}  // namespace perm
