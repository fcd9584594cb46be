// Build values, their defaults and texts, and the linker build ID.
#include "base/build/build_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace build {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

StampedTexts Empty() {
  StampedTexts t{};
  for (const char*& s : t.texts) s = "";
  return t;
}

class ScopedValues {
 public:
  explicit ScopedValues(BuildValues v) : old_(ReplaceValuesForTest(std::move(v))) {}
  ~ScopedValues() { ReplaceValuesForTest(old_); }

 private:
  BuildValues old_;
};

TEST(BuildValues, TrimsAndFallsBackToDefaults) {
  StampedTexts t = Empty();
  t.texts[0] = "  x \n";  // _BUILD_INFO
  t.texts[1] = "   ";     // _BUILD_TOOL: blanks only
  const BuildValues v = Normalize(t);
  EXPECT_EQ(v.build_info, "x");
  EXPECT_EQ(v.build_tool, "unknown");
  EXPECT_EQ(v.build_directory, ".");
  EXPECT_EQ(v.build_timestamp, "0");
  EXPECT_EQ(v.verifiable, "0");
  EXPECT_EQ(v.build_embed_label, "");
  EXPECT_EQ(v.build_baseline_changelist, "");
}

TEST(BuildValues, ClientInfo) {
  ScopedValues defaults(Normalize(Empty()));
  EXPECT_EQ(ClientInfo(), "changelist 0 in a unknown client based on redacted");
  BuildValues v = Normalize(Empty());
  v.build_changelist = "12";
  v.build_baseline_changelist = "10";
  v.build_client_mint_status = "1";
  v.lomvar_snapshot = "77";
  v.build_client = "ws";
  ScopedValues stamped(v);
  EXPECT_EQ(ClientInfo(), "changelist 12 with baseline 10 in a mint client based on redacted in Lomvar workspace ws at snapshot 77");
}

TEST(BuildValues, TimePSTOfUnstampedBuild) {
  ScopedValues defaults(Normalize(Empty()));
  EXPECT_EQ(TimePST(), "Dec 31 1969 16:00:00 -0800");
  BuildValues v = Normalize(Empty());
  v.build_timestamp = "1777516358";  // a summer date: daylight time
  ScopedValues stamped(v);
  EXPECT_EQ(TimePST(), "Apr 29 2026 19:32:38 -0700");
}

TEST(BuildValues, NumbersOutsideSigned64BitsReadAsZero) {
  const struct {
    const char* text;
    int64_t want;
  } kCases[] = {
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"+42", 42},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"99999999999999999999999999999", 0},
      {"12x", 0},
      {"-", 0},
  };
  for (const auto& c : kCases) {
    BuildValues v = Normalize(Empty());
    v.build_changelist = c.text;
    v.build_timestamp = c.text;
    ScopedValues stamped(v);
    EXPECT_EQ(CL(), c.want) << c.text;
    EXPECT_EQ(TimeSeconds(), c.want) << c.text;
  }
}

TEST(BuildValues, SummaryPrefixesEveryLineAndSkipsEmptyLabel) {
  ScopedValues defaults(Normalize(Empty()));
  const std::string s = Summary("x: ");
  EXPECT_THAT(s, StartsWith("x: Built on Dec 31 1969 16:00:00 -0800 (0)\nx:  at redacted@redacted:.\nx:  as unknown\n"));
  EXPECT_THAT(s, HasSubstr("\nx:  from changelist 0 in a unknown client based on redacted\nx: Build tool: unknown\n"));
  EXPECT_THAT(s, Not(HasSubstr("Build label")));
  size_t lines = 0;
  for (char c : s) lines += c == '\n';
  EXPECT_EQ(lines, 11u);
  BuildValues v = Normalize(Empty());
  v.build_embed_label = "rel_1";
  ScopedValues labelled(v);
  EXPECT_THAT(Summary(""), HasSubstr("\nBuild label: rel_1\n"));
}

TEST(LinkerBuildID, ReadsTheNoteOfThisExecutable) {
  auto id = LinkerBuildID();
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(id->size(), 20u);
}

TEST(LinkerBuildID, RejectsNonElf) {
  auto id = BuildIDOf("/proc/self/cmdline");
  EXPECT_FALSE(id.ok());
}

}  // namespace
}  // namespace build
