#include "core/component.h"

#include <gtest/gtest.h>

#include "core/component_test_internal.h"
#include "core/replaceable.h"

namespace core {
namespace {

// The files are listed a, b, c in the build: dependency order must win anyway.
TEST(ComponentInitTest, DependenciesFirstAndOnce) {
  testing_components::InitA();
  testing_components::InitA();
  testing_components::InitC();
  EXPECT_EQ(InitializedComponents(), (std::vector<std::string>{"c", "b", "a"}));
  // The init mark names the component whose own work is running, and the
  // outer one again once its dependency is up; nothing outside every init.
  EXPECT_EQ(testing_components::MarksSeen(), (std::vector<std::string>{"a", "b", "c", "b", "a"}));
  EXPECT_EQ(CurrentComponentInit(), "");
}

TEST(ReplaceableTest, ScopedReplacementRestores) {
  static Replaceable<int(int)> twice([](int x) { return 2 * x; });
  EXPECT_EQ(twice(3), 6);
  {
    auto guard = twice.ScopedReplace([](int x) { return x + 100; });
    EXPECT_EQ(twice(3), 103);
  }
  EXPECT_EQ(twice(3), 6);
}

}  // namespace
}  // namespace core
