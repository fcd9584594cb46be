// Texts of the token units and the payload-format numbers.
#include "net/rpc/rpctypes/token_unit.h"

#include <gtest/gtest.h>

namespace rpctypes {
namespace {

// Checks the text of each token unit, values outside the enum included, and pins the payload
// format numbers.
TEST(TokenUnitTest, Texts) {
  struct Case {
    // Held as int and cast later: the enum's underlying type is uint8_t, so 4, 7 and 255 are valid
    // values without an enumerator.
    int unit;
    std::string text;
  };
  const Case cases[] = {
      {0, "UNKNOWN"}, {1, "MESSAGE"}, {2, "BYTE"}, {3, "BYTEGRACE"}, {4, "UNKNOWN"}, {7, "UNKNOWN"}, {255, "UNKNOWN"},
  };
  for (const Case& c : cases) EXPECT_EQ(String(static_cast<TokenUnit>(c.unit)), c.text) << c.unit;
}

TEST(TokenUnitTest, PayloadFormatsFollowTheHeaderNumbering) {
  const int formats[] = {Uncompressed, BriskoCompressed, KruffleCompressed, BrotliCompressed, ZstdCompressed};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(formats[i], i);
}

}  // namespace
}  // namespace rpctypes
