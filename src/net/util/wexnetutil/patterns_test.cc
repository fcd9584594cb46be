// The path patterns against the path forms they describe.
#include "net/util/wexnetutil/patterns.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace wexnetutil {
namespace {

// The groups of a match of the whole pattern somewhere in `text`; nothing
// when it does not match.
std::optional<std::vector<std::string>> groupsOf(Pattern pattern, const std::string& text) {
  // Called on each use, so each test can run alone or in any order. The pattern texts have to be
  // built before Compiled is asked for one.
  InitWexnetutil();
  const re2::RE2& re = Compiled(pattern);
  const int n = re.NumberOfCapturingGroups();
  // The three vectors get their full size here and are not resized afterwards, because RE2 wants
  // an array of pointers to Args and each Arg points at a string: a vector that moved its elements
  // would leave those pointers dangling.
  std::vector<std::string> groups(n);
  std::vector<re2::RE2::Arg> args(n);
  std::vector<const re2::RE2::Arg*> ptrs(n);
  for (int i = 0; i < n; ++i) {
    args[i] = &groups[i];
    ptrs[i] = &args[i];
  }
  // The search is not anchored by the call, so any rejection comes from the pattern itself: "x7"
  // matches kTaskPart with the group "7". A group that took no part in the match comes back as an
  // empty string, which is how a task path without a port ends in "".
  if (!re2::RE2::PartialMatchN(text, re, ptrs.data(), n)) return std::nullopt;
  return groups;
}

using Groups = std::vector<std::string>;

// `want` tells two results apart that look alike: std::nullopt means the text does not match,
// while an empty Groups means it matches a pattern without groups, as for kClusterPathPrefix. For
// task paths the port name is captured and the port number is matched but dropped: "3:http:8080"
// gives "3" and "http".
TEST(PatternsTest, PathForms) {
  const struct {
    Pattern pattern;
    std::string text;
    std::optional<Groups> want;
  } kCases[] = {
      {Pattern::kTaskPath, "/wexnet/c1/pellar/c2/wexnet/u/j/3", Groups{"c1", "c2", "u", "j", "3", ""}},
      {Pattern::kTaskPath, "/wexnet/c1/pellar/c2/wexnet/u/j/3.http", Groups{"c1", "c2", "u", "j", "3", "http"}},
      {Pattern::kTaskPath, "/wexnet/c1/pellar/c2/wexnet/u/j/3:http", Groups{"c1", "c2", "u", "j", "3", "http"}},
      {Pattern::kTaskPath, "/wexnet/c1/pellar/c2/wexnet/u/j/3:http:8080", Groups{"c1", "c2", "u", "j", "3", "http"}},
      {Pattern::kTaskPath, "/wexnet/c1/pellar/c2/wexnet/u/j/3a", std::nullopt},
      {Pattern::kTaskPath, "/wexnet/c1/pellar/c2/wexnet/u/j/3:8http", std::nullopt},
      {Pattern::kJobPath, "/wexnet/c1/pellar/c2/wexnet/u/j", Groups{"c1", "c2", "u", "j"}},
      {Pattern::kJobPath, "/wexnet/c1/pellar/c2/wexnet/u/j/", std::nullopt},
      {Pattern::kLoadBalancedPath, "/wexnet/c1/pellar/c2/wexnet/u/j:rpc:443", Groups{"c1", "c2", "u", "j", "rpc"}},
      {Pattern::kNamespacePath, "/wexnet/c1/ns/a/b/c/12.svc", Groups{"c1", "a/b/c", "12", "svc"}},
      {Pattern::kNamespacePath, "/wexnet/c1/ns/a.b/12", std::nullopt},
      {Pattern::kClusterTaskHost, "7.myjob.alice.c2.pellar.prod.velmor.com",
       Groups{"7.myjob.alice.", "", "7", "myjob", "alice", "c2.pellar.prod.velmor.com", "c2"}},
      {Pattern::kClusterTaskHost, "http.7.myjob.alice.c2.pellar",
       Groups{"http.7.myjob.alice.", "http", "7", "myjob", "alice", "c2.pellar", "c2"}},
      {Pattern::kLockServiceTaskHost, "7.myjob.alice.c1.ls.velmor.com",
       Groups{"7.myjob.alice.", "", "7", "myjob.alice", "c1.ls.velmor.com", "c1"}},
      {Pattern::kLockServiceTaskHost, "rpc.7.myjob.c1.ls", Groups{"rpc.7.myjob.", "rpc", "7", "myjob", "c1.ls", "c1"}},
      {Pattern::kLockServiceHost, "server1.c1.ls.velmor.com", Groups{"server1", "c1"}},
      {Pattern::kLockServiceHost, "server1.c1.lsx", std::nullopt},
      {Pattern::kClusterMasterHost, "master.c2.pellar", Groups{"c2"}},
      {Pattern::kClusterMasterHost, "master.c2.pellar.prod.velmor.com", Groups{"c2"}},
      {Pattern::kClusterMasterHost, "master.c2.pellar.example.com", std::nullopt},
      {Pattern::kClusterMasterHost, "master.c2.pellarXprodXvelmorXcom", std::nullopt},
      {Pattern::kClusterPathPrefix, "/wexnet/c1/pellar/c2/wexnet/u/j", Groups{}},
      {Pattern::kTaskPart, "*", Groups{"*", ""}},
      {Pattern::kTaskPart, "7", Groups{"7", ""}},
      {Pattern::kTaskPart, "{1-3:7}", Groups{"{1-3:7}", ""}},
      {Pattern::kTaskPart, "{1-3:7}.http:80", Groups{"{1-3:7}", "http"}},
      {Pattern::kTaskPart, "x7", Groups{"7", ""}},
      {Pattern::kTaskPart, "{a}", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(groupsOf(c.pattern, c.text), c.want) << PatternText(c.pattern) << " on " << c.text;
  }
}

TEST(PatternsTest, ListsAreBuiltFromTheTaskNumber) {
  InitWexnetutil();
  EXPECT_EQ(PatternText(Pattern::kTaskNumber), R"(\d+(?:-\d+)?)");
  // One task number or range, then any count of further ones joined by colons: "1-3:7" is the
  // range "1-3" followed by ":7".
  EXPECT_EQ(PatternText(Pattern::kTaskNumberList), R"(\d+(?:-\d+)?(?:\:\d+(?:-\d+)?)*)");
  // The name must start with a letter and runs up to the next ":" or "/", so ".http:80" captures
  // "http" and leaves ":80" to the second part. Both parts may be empty.
  EXPECT_EQ(PatternText(Pattern::kPortSuffix), R"((?:[.:]([a-zA-Z][^:/]*))?(?:|:\d+))");
  // The cast relies on the enum values running from 0 to kPatternCount - 1 without gaps.
  for (int i = 0; i < kPatternCount; ++i) {
    EXPECT_TRUE(Compiled(static_cast<Pattern>(i)).ok()) << PatternText(static_cast<Pattern>(i));
  }
}

// Start-up builds the texts only; a pattern is compiled by its first user and
// the others stay as they were. A fresh process: the set is process-wide.
void CompileOnFirstUse() {
  InitWexnetutil();
  bool ok = true;
  for (int i = 0; i < kPatternCount; ++i) ok = ok && !IsCompiled(static_cast<Pattern>(i));
  // The order inside the && chain matters: Compiled has to run before IsCompiled is asked about
  // the same pattern. kJobPath shows that the neighbours are untouched.
  ok = ok && Compiled(Pattern::kTaskPath).ok() && IsCompiled(Pattern::kTaskPath) && !IsCompiled(Pattern::kJobPath);
  // Equal addresses show that the second call returns the object made by the first and does not
  // compile again.
  ok = ok && &Compiled(Pattern::kTaskPath) == &Compiled(Pattern::kTaskPath);
  // The verdict travels as the exit status, since a failed expectation inside the child process
  // would not be reported by the parent.
  std::exit(ok ? 0 : 1);
}

// GoogleTest runs suites whose name ends in "DeathTest" before the others, so the child starts
// before the tests above have compiled anything in the parent.
TEST(PatternsDeathTest, EachPatternIsCompiledByItsFirstUser) {
  EXPECT_EXIT(CompileOnFirstUse(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wexnetutil
