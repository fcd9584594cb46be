// The text form of name-service paths.
#include "net/util/wexnetutil/wexnet.h"

#include <gtest/gtest.h>

namespace wexnetutil {
namespace {

// Compares the text of hand-built paths with expected literals. The rows cover the four mixes of
// task and port, show that tasks 0 and -1 are still printed, and that only the job name is
// lower-cased.
TEST(WexnetString, Forms) {
  struct Case {
    WEXNET path;
    const char* want;
  };
  const Case cases[] = {
      {{"a", "b", "u", "MyJob", std::nullopt, ""}, "/wexnet/a/pellar/b/wexnet/u/myjob"},
      {{"a", "b", "u", "MyJob", 0, ""}, "/wexnet/a/pellar/b/wexnet/u/myjob/0"},
      {{"a", "b", "u", "MyJob", 3, "p"}, "/wexnet/a/pellar/b/wexnet/u/myjob/3:p"},
      {{"a", "b", "u", "MyJob", std::nullopt, "p"}, "/wexnet/a/pellar/b/wexnet/u/myjob:p"},
      {{"A", "B", "USER", "JOB", -1, "Port"}, "/wexnet/A/pellar/B/wexnet/USER/job/-1:Port"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.path.String(), c.want);
}

}  // namespace
}  // namespace wexnetutil
