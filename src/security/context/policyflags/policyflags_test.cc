// The security-policy flags: declaration order, defaults, the list's splitting
// and the two switches as a command line sets them.
#include "security/context/policyflags/policyflags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "core/component.h"
#include "security/context/ignoredservices/ignoredservices.h"

namespace policyflags {
namespace {

using Names = std::vector<std::string>;

// Checks the policy flags through the real flag registry, from declaration to parsed value. Each
// test calls InitPolicyFlags() itself, so it does not depend on another test having declared the
// flags. Flag values are process-wide and are not restored afterwards, so a test that expects
// defaults has to read them before anything sets them.
TEST(PolicyFlagsTest, DeclaredAfterTheIgnoredServicesWithTheirDefaults) {
  InitPolicyFlags();
  const std::vector<std::string>& order = core::InitializedComponents();
  // A name that is not found gets the index order.size(), which is less than no other result, so
  // the comparison fails if the ignored-services component was never recorded.
  const auto at = [&](const char* name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
  EXPECT_LT(at("security/context/ignoredservices"), at("security/context/policyflags"));

  const struct {
    const char* name;
    const char* def;
    const char* usage_start;
    const char* usage_end;
  } kFlags[] = {
      {"rpc_security_policy_ignored_services",
       "HealthProbe,ops.health.HealthProbe,ServerStatus,MonitorExport,StatsExport,ErrorReports,HttpBridge,"
       "ByteStreamBridge,FrontendStream,ops.frontend.FrontendStream,WebChannel,ops.webchannel.WebChannel",
       "Services ignored when applying RpcSecurityPolicy. Requests", "as if RpcSecurityPolicy were not enabled."},
      {"rpc_use_rpc_security_policy", "false", "Enables Rillet-level RpcSP configuration from MORVAL defined",
       "all exported service have RpcSP coverage, otherwise fails server initialization. Such coverage can be "
       "provided by using RpcSP 2.0's Central Repo configuration (live or darklaunch), or RpcSP 1.0's flag "
       "configuration (see docs/ARCHITECTURE.md, \"Security-policy flags\") (live only)."},
      {"rpc_darklaunch_rpc_security_policy", "false", "Enables the deprecated legacy Rillet-level RpcSP darklaunch",
       "to enforce one policy while darklaunching another (specified using darklaunch-specific flags)."},
  };
  for (const auto& f : kFlags) {
    SCOPED_TRACE(f.name);
    const flag::Flag* declared = flag::Lookup(f.name);
    // ASSERT rather than EXPECT, because the lines below dereference the pointer.
    ASSERT_NE(declared, nullptr);
    EXPECT_EQ(declared->def_value, f.def);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(declared->usage.rfind(f.usage_start, 0), 0u) << declared->usage;
    EXPECT_TRUE(declared->usage.ends_with(f.usage_end)) << declared->usage;
  }
  // The usage text of rpc_use_rpc_security_policy mentions these two flags, yet neither is
  // declared.
  EXPECT_EQ(flag::Lookup("rpc_security_policy_bundles"), nullptr);
  EXPECT_EQ(flag::Lookup("rpc_security_policy_initial"), nullptr);
}

TEST(PolicyFlagsTest, IgnoredServicesFromTheCommandLine) {
  InitPolicyFlags();
  const Names builtIn = ignoredservices::defaultIgnoredServices();
  ASSERT_EQ(builtIn.size(), 12u);
  EXPECT_EQ(ignoredservices::IgnoredServices(), builtIn);
  // Splitting keeps empty pieces: empty text gives one empty name rather than an empty list, and
  // "A,,B" gives three names. The cases run in sequence on the same flag, so they also show that
  // each Set replaces the previous list instead of appending to it.
  const struct {
    const char* text;
    Names want;
  } kCases[] = {
      {"A,B", {"A", "B"}},
      {"", {""}},
      {"A,,B", {"A", "", "B"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(flag::Set("rpc_security_policy_ignored_services", c.text).ok());
    EXPECT_EQ(ignoredservices::IgnoredServices(), c.want);
  }
  EXPECT_EQ(ignoredservices::defaultIgnoredServices(), builtIn) << "the default is a copy the flag never changes";
}

TEST(PolicyFlagsTest, SwitchesAreFalseUnlessGiven) {
  InitPolicyFlags();
  EXPECT_FALSE(UsePolicy());
  EXPECT_FALSE(Darklaunch());
  // A boolean flag given without a value means true. Only one switch is passed, so the last check
  // shows that the two variables are independent.
  ASSERT_TRUE(flag::CommandLine().Parse({"--rpc_use_rpc_security_policy"}).ok());
  EXPECT_TRUE(UsePolicy());
  EXPECT_FALSE(Darklaunch());
}

}  // namespace
}  // namespace policyflags
