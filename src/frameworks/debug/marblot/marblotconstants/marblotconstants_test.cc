// The always-ignored expression: each of its nine alternatives after "/" and
// after "Sent.", matches inside longer names, and near misses.
#include "frameworks/debug/marblot/marblotconstants/marblotconstants.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>

namespace marblotconstants {
namespace {

// The component's init leaves the fixed expression to its first user.
void InitThenAsk() {
  InitMarblotconstants();
  const bool before = AlwaysIgnoredRegexCompiled();
  const bool ignored = IsAlwaysIgnored("/RilletControl.X");
  std::exit(!before && ignored && AlwaysIgnoredRegexCompiled() ? 0 : 1);
}

TEST(AlwaysIgnoredDeathTest, CompiledByItsFirstUser) { EXPECT_EXIT(InitThenAsk(), testing::ExitedWithCode(0), ""); }

TEST(AlwaysIgnored, EachAlternativeAfterSlashAndSent) {
  const char* methods[] = {
      "RilletControl.AnyMethod",     // (1) any method of an infrastructure service
      "DravelCollector.X",           // (1) the last of the ten
      "MarblotIngest.Append",        // (2) the logging service's three methods
      "MarblotIngest.AppendBatch",
      "MarblotIngest.Flush",
      "PellarletAgent.ReportHealth",  // (3) cluster-node agent
      "LookupServer.Resolve",         // (4) lookup server
      "ShardMap.Locate",              // (5) map service
      "StreamProcess.Submit",         // (6) processing service
      "VosselMaster.Open",            // (7) distributed file system prefix
      "ChunkServer",                  // (8) second prefix, nothing after it
      "SidecarRelay.Forward",         // (9) relay service
  };
  InitMarblotconstants();
  ASSERT_TRUE(AlwaysIgnoredRPCMethodRegex().ok()) << AlwaysIgnoredRPCMethodRegex().error();
  for (const char* method : methods) {
    const std::string m(method);
    EXPECT_TRUE(IsAlwaysIgnored("/" + m)) << m;
    EXPECT_TRUE(IsAlwaysIgnored("Sent." + m)) << m;
    EXPECT_TRUE(IsAlwaysIgnored("host:1234/" + m + "/tail")) << m;  // a match inside a longer name counts
    EXPECT_FALSE(IsAlwaysIgnored(m)) << m;                           // no "/" or "Sent." before it
    EXPECT_FALSE(IsAlwaysIgnored("Recv." + m)) << m;
  }
}

TEST(AlwaysIgnored, NearMisses) {
  const char* names[] = {
      "/MarblotIngest.Query",   // another method of the logging service
      "/MarblotIngest",         // the logging service without a method
      "/RilletControl.",        // an infrastructure service needs one character of method
      "/ShardMap.Lookup",       // another method of a single-method service
      "/SidecarRelay.Open",
      "/Setup.Run",
      "SentMarblotIngest.Flush",  // "Sent" without its dot
      "",
  };
  for (const char* name : names) EXPECT_FALSE(IsAlwaysIgnored(name)) << name;
}

}  // namespace
}  // namespace marblotconstants
