// The pass-through outbound access list and the dependency scopes.
#include "net/rpc/aclreg/outbound_acl.h"

#include <gtest/gtest.h>

namespace aclreg {
namespace {

// Checks that the built-in outbound list allows a call whose facts carry no scopes, then runs a
// table over the scope lookups.
TEST(OutboundACLTest, PassThroughAllowsACallWithoutScopes) {
  OutboundInfo info;
  info.Service = "svc";
  info.Method = "Get";
  info.Protocol = production::dependency::rpc::outboundacl::PROTOCOL_RILLET;
  EXPECT_FALSE(info.ServerScopes.has_value());
  EXPECT_TRUE(OutboundACL().IsAllowed(info));
}

TEST(OutboundACLTest, DependencyScopes) {
  using Map = std::map<ScopeID, ScopeInstance>;
  struct Case {
    const char* name;
    DependencyScopes scopes;
    bool has_models;
    std::pair<ScopeInstance, bool> cell;  // Instance("cell")
  };
  // An absent map and an empty one must answer alike. The last row separates the two methods: with
  // only "zone" stored, HasModels is true, yet Instance("cell") gives "" and false.
  const Case cases[] = {
      {"no map", DependencyScopes{}, false, {"", false}},
      {"empty map", DependencyScopes{Map{}}, false, {"", false}},
      {"one entry", DependencyScopes{Map{{"cell", "aa"}}}, true, {"aa", true}},
      {"another scope only", DependencyScopes{Map{{"zone", "z1"}}}, true, {"", false}},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, since every row shares the expectations below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.scopes.HasModels(), c.has_models);
    EXPECT_EQ(c.scopes.Instance("cell"), c.cell);
  }
}

}  // namespace
}  // namespace aclreg
