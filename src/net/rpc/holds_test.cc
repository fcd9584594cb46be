// The hold count's matching of releases to references: by name, and a
// release it cannot match stops the process instead of letting the owner
// free the object under a holder.
#include "net/rpc/holds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/log_init.h"

namespace rpc {
namespace {

// A name written in another place is another pointer to the same text: the
// release matches it, and the teardown's wait returns.
TEST(HoldCountTest, ReleaseMatchesTheNameByText) {
  holdCount holds;
  ASSERT_TRUE(holds.enter("deadline timer"));
  ASSERT_TRUE(holds.enter("parent watch"));
  const std::string elsewhere = "deadline timer";
  holds.release(elsewhere.c_str());
  holds.release("parent watch");
  holds.awaitReleased("test object");
}

TEST(HoldCountDeathTest, ReleaseItCannotMatchStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  logging::InitLog();
  const struct {
    const char* name;
    std::vector<const char*> held;
    bool namesKept;  // only a debug build keeps the names it could match
  } rows[] = {
      {"nothing held", {}, false},
      {"another name held", {"deadline timer"}, true},
      {"the name released before", {"parent watch", "deadline timer"}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
#ifdef NDEBUG
    if (row.namesKept) continue;
#endif
    EXPECT_DEATH(
        {
          holdCount holds;
          for (const char* h : row.held) (void)holds.enter(h);
          if (row.held.size() > 1) holds.release("parent watch");
          holds.release("parent watch");
        },
        "rpc: release of a reference never taken: parent watch");
  }
}

}  // namespace
}  // namespace rpc
