// Booleans from given environment entries.
#include "base/envvar/envvar.h"

#include <gtest/gtest.h>

namespace envvar {
namespace {

// Feeds made-up environment lists to BoolFromEnv through the replaceable source and compares both
// success and value. The real environment isn't touched, which makes duplicate names and entries
// without "=" easy to supply. A last check looks for the refused text in the error message.
TEST(BoolFromEnvTest, Values) {
  struct Case {
    std::vector<std::string> environ;
    bool absent;
    bool ok;
    // Compared only when `ok` is true; in the failing rows it is a filler.
    bool want;
  };
  const Case cases[] = {
      {{"X=1"}, false, true, true},
      {{"X=t"}, false, true, true},
      {{"X=T"}, false, true, true},
      {{"X=TRUE"}, false, true, true},
      {{"X=True"}, false, true, true},
      {{"X=true"}, false, true, true},
      {{"X=0"}, true, true, false},
      {{"X=f"}, true, true, false},
      {{"X=FALSE"}, true, true, false},
      // Read in lower case: any mix of cases of a spelling is accepted.
      {{"X=tRuE"}, false, true, true},
      {{"X=fALSE"}, true, true, false},
      {{"X=yes"}, false, false, false},
      {{"X="}, false, false, false},
      {{"X= true"}, false, false, false},
      {{}, true, true, true},
      {{"XY=0", "Y=0"}, true, true, true},
      {{"X=1", "X=yes"}, false, true, true},
      {{"X=0", "X=1"}, true, true, false},
      {{"X", "X=1"}, false, true, true},
      {{"A=b=c", "X=false=x"}, true, false, false},
  };
  for (const Case& c : cases) {
    // The replacement ends with each iteration, so the next row starts from the real source.
    auto scoped = EnvironOp().ScopedReplace([&c] { return c.environ; });
    const core::Result<bool> got = BoolFromEnv("X", c.absent);
    // Calling front on an empty vector is undefined, so the row without entries gets its own
    // label.
    const std::string where = c.environ.empty() ? "(none)" : c.environ.front();
    ASSERT_EQ(got.ok(), c.ok) << where;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << where;
    }
  }
  auto scoped = EnvironOp().ScopedReplace([] { return std::vector<std::string>{"X=yes"}; });
  EXPECT_NE(BoolFromEnv("X", false).error().Message().find("\"yes\""), std::string::npos);
}

}  // namespace
}  // namespace envvar
