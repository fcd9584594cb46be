// The six legacy stream kinds and their names.
#include "net/rpc/legacyutil/stream_type.h"

#include <gtest/gtest.h>

namespace legacyutil {
namespace {

TEST(StreamTypeTest, Names) {
  struct Case {
    StreamType type;
    int value;
    std::string name;
  };
  const Case cases[] = {
      {Modern, 0, "Modern"},
      {Legacy, 1, "Legacy"},
      {ExlegacyEmptyFinal, 2, "ExlegacyEmptyFinal"},
      {ExlegacySameFinal, 3, "ExlegacySameFinal"},
      {ExlegacyDifferentFinal, 4, "ExlegacyDifferentFinal"},
      {InvalidLegacyProto, 5, "InvalidLegacyProto"},
      {static_cast<StreamType>(6), 6, "6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.type), c.value);
    EXPECT_EQ(String(c.type), c.name);
  }
}

}  // namespace
}  // namespace legacyutil
