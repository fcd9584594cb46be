// Verbosity, vmodule glob matching, trace locations and the threshold value.
#include "base/log/verbosity.h"

#include <gtest/gtest.h>

#include "base/log/threshold.h"
#include "base/log/trace_location.h"

namespace logging {
namespace {

// Checks the verbosity settings, the glob matcher, trace locations and threshold parsing, mostly
// through tables of inputs and expected results. The settings are process-wide, so tests that
// change verbosity or patterns use this fixture, which puts both back after each test. An error
// object converts to true when it holds an error, so ASSERT_FALSE around a setter means that the
// setter succeeded.
class VerbosityTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ASSERT_FALSE(SetModulePatterns(""));
    ASSERT_FALSE(SetVerbosity("0"));
  }
};

TEST(Glob, Table) {
  struct Case {
    std::string_view pattern, subject;
    bool want;
  } cases[] = {
      {"foo", "foo", true},   {"f?o", "foo", true},      {"f?o", "fo", false},
      {"*", "", true},        {"*", "a/b/c", true},      {"*/rpc/*", "velmor3/net/rpc/x", true},
      {"*/rpc/*", "rpc/x", false}, {"a*b*c", "aXXbYYc", true}, {"a*b", "ab", true},
      {"a*", "b", false},     {"[ab]", "[ab]", true},    {"[ab]", "a", false},
      {"a\\b", "a\\b", true}, {"ab", "abc", false},      {"abc*", "ab", false},
  };
  for (const Case& c : cases) EXPECT_EQ(GlobMatch(c.pattern, c.subject), c.want) << c.pattern << " " << c.subject;
}

TEST(ModuleFullPath, StripsRootAndExtension) {
  // Works because this file is compiled under the same source root as verbosity.cc, from whose
  // path the root is derived.
  const std::string here = ModuleFullPath(__FILE__);
  EXPECT_EQ(here, "velmor3/base/log/verbosity_test");
}

TEST_F(VerbosityTest, ModulePatternsMatchThisFile) {
  const auto here = std::source_location::current();
  struct Case {
    std::string_view vmodule;
    Level level;
    bool want;
  } cases[] = {
      {"verbosity_test=2", 2, true},
      {"verbosity_test=1", 2, false},
      {"verbosity_t?st=2", 2, true},
      {"other=2", 2, false},
      {"*/log/*=3", 3, true},
      {"*/rpc/*=3", 3, false},
      {"verb*=1,verbosity_test=5", 5, false},  // the earlier pattern decides
      {"verb*=5,verbosity_test=1", 5, true},
  };
  // The call site is the same in every round, so a level cached under the previous patterns would
  // show up as a wrong result here.
  for (const Case& c : cases) {
    ASSERT_FALSE(SetModulePatterns(c.vmodule));
    EXPECT_EQ(VerbosityEnabled(here, c.level), c.want) << c.vmodule;
  }
}

TEST_F(VerbosityTest, SettingVDropsTheCache) {
  const auto here = std::source_location::current();
  // The pattern matches nothing; it is there to make the list non-empty, since the cache is used
  // only then.
  ASSERT_FALSE(SetModulePatterns("nomatch=1"));
  // Also fills the cache with level 0 for this site, which the check after SetVerbosity must not
  // get back.
  EXPECT_FALSE(VerbosityEnabled(here, 2));
  ASSERT_FALSE(SetVerbosity("2"));
  EXPECT_TRUE(VerbosityEnabled(here, 2));
}

TEST_F(VerbosityTest, ModuleSyntaxErrorsKeepThePreviousPatterns) {
  // The empty piece between the two commas is skipped, not reported.
  ASSERT_FALSE(SetModulePatterns("a=1,,b=2"));
  EXPECT_EQ(ModulePatternsText(), "a=1,b=2");
  for (std::string_view bad : {"a", "a=x", "a=1=2", "=1", "a="}) {
    const core::Error err = SetModulePatterns(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), "syntax error: expect comma-separated list of filename=N");
  }
  // None of the five failed calls may have touched the list set at the start.
  EXPECT_EQ(ModulePatternsText(), "a=1,b=2");
}

TEST_F(VerbosityTest, LevelParse) {
  EXPECT_EQ(SetVerbosity("x").Message(), "strconv.ParseInt: parsing \"x\": invalid syntax");
  // Negative levels are accepted, unlike negative line numbers in trace locations.
  ASSERT_FALSE(SetVerbosity("-3"));
  EXPECT_EQ(VerbosityText(), "-3");
}

TEST(TraceLocations, ParseAndMatch) {
  ASSERT_FALSE(SetTraceLocations("main.cc:10,,x.h:3"));
  EXPECT_EQ(TraceLocationsText(), "main.cc:10,x.h:3");
  EXPECT_TRUE(TraceLocationMatches("/any/dir/main.cc", 10));
  EXPECT_FALSE(TraceLocationMatches("/any/dir/main.cc", 11));
  EXPECT_FALSE(TraceLocationMatches("/any/dir/other.cc", 10));
  // Fails because the file name has no extension; the next one fails on its line number.
  EXPECT_TRUE(SetTraceLocations("x:10"));
  EXPECT_TRUE(SetTraceLocations("a.cc:y"));
  EXPECT_EQ(SetTraceLocations("a.cc:-1").Message(), "negative value for line");
  // The three rejected texts left the first list in place.
  EXPECT_EQ(TraceLocationsText(), "main.cc:10,x.h:3");
  // Accepted by the parser, yet it matches nothing, because records are compared by base name
  // only.
  ASSERT_FALSE(SetTraceLocations("dir/main.cc:10"));
  EXPECT_FALSE(TraceLocationMatches("/x/dir/main.cc", 10));
  // This test has no fixture, so it empties the process-wide list itself.
  ASSERT_FALSE(SetTraceLocations(""));
  EXPECT_FALSE(TraceLocationMatches("main.cc", 10));
}

TEST(Threshold, Table) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: accepted
    int want;
  } cases[] = {
      {"warning", "", 1},
      {"WARNING", "", 1},
      {"1", "", 1},
      {"fatal", "", 3},
      {"4", "Severity 4 out of range (min 0, max 3).", 0},
      {"256", "Severity 256 out of range (min 0, max 3).", 0},
      {"-1", "Severity -1 out of range (min 0, max 3).", 0},
      {"x", "strconv.ParseInt: parsing \"x\": invalid syntax", 0},
  };
  for (const Case& c : cases) {
    auto s = ParseThreshold(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << c.text;
      EXPECT_EQ(static_cast<int>(*s), c.want);
    } else {
      ASSERT_FALSE(s.ok()) << c.text;
      EXPECT_EQ(s.error().Message(), c.error);
    }
  }
  // ParseThreshold only parses, so the initial value, kError, is still in force after the whole
  // table.
  EXPECT_EQ(StderrThresholdText(), "2");
}

}  // namespace
}  // namespace logging
