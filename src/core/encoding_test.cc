#include "core/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace core {
namespace {

TEST(Base64Test, KnownTextsInBothAlphabets) {
  struct Case {
    std::string raw, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\0\x80\xff", 3), "AID/", "AID_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.standard) << c.standard;
    EXPECT_EQ(Base64UrlEncode(c.raw), c.url) << c.url;
    EXPECT_EQ(Base64Decode(c.standard).value(), c.raw) << c.standard;
    EXPECT_EQ(Base64Decode(c.url).value(), c.raw) << c.url;
  }
}

TEST(Base64Test, RefusesWhatIsNotBase64) {
  const std::pair<const char*, const char*> cases[] = {
      {"a*b", "illegal base64 data at input byte 1"},
      {"Zg=a", "illegal base64 data at input byte 2"},
      {"Zg===", "illegal base64 data at input byte 2"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
  };
  for (const auto& [text, want] : cases) {
    auto decoded = Base64Decode(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error().Message(), want) << text;
  }
}

TEST(PercentDecodeTest, EscapesPlusAndMalformedInput) {
  struct Case {
    const char* text;
    bool plus_is_space;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a%20b%2Fc%2f", false, "a b/c/"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%00", false, std::string(1, '\0')},
      {"100%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"%4g", false, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecode(c.text, c.plus_is_space), c.want) << c.text;
}

}  // namespace
}  // namespace core
