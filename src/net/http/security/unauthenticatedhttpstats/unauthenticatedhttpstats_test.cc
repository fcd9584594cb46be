// The outcome names of the unauthenticated-HTTP check, and its empty per-rule
// table.
#include "net/http/security/unauthenticatedhttpstats/unauthenticatedhttpstats.h"

#include <gtest/gtest.h>

namespace unauthenticatedhttpstats {
namespace {

TEST(OutcomeTest, NamesByNumber) {
  const struct {
    int number;
    std::string_view name;
  } kCases[] = {{0, "allowed"}, {1, "disallowed"}, {2, "blocked"}, {3, ""}, {-1, ""}};
  for (const auto& c : kCases) EXPECT_EQ(OutcomeName(static_cast<Outcome>(c.number)), c.name) << c.number;
  EXPECT_TRUE(PerRule().empty());
}

}  // namespace
}  // namespace unauthenticatedhttpstats
