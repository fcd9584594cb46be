/*
 * Pins the base64 encoder and strict decoder in their four forms, and the percent decoder. Fixed
 * tables give the expected text, bytes or error offset, and a round trip then covers every single
 * byte value and short inputs of each length modulo 3. Error offsets are compared through the full
 * message, so a change to its wording fails these tests as well.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace core {
namespace {

TEST(Base64Test, KnownTextsInBothAlphabets) {
  struct Case {
    std::string raw, standard, url;
  };
  // The bytes fb ff split into the six-bit values 62, 63 and 60, so this row reaches both
  // characters in which the alphabets differ. The last row passes a length because its first byte
  // is NUL, which would end a plain literal.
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
    EXPECT_EQ(Base64DecodeAs(c.standard, Base64Alphabet::kStandard, Base64Padding::kPadded).value(), c.raw)
        << c.standard;
    EXPECT_EQ(Base64DecodeAs(c.url, Base64Alphabet::kUrlSafe, Base64Padding::kUnpadded).value(), c.raw) << c.url;
  }
}

TEST(Base64Test, RefusesWhatIsNotBase64) {
  // A bad character is reported before an incomplete group: "a*b" fails at 1, not at its group's
  // start 0. In "Zg===" the first "=" is refused because more than two characters remain from
  // there.
  const std::pair<const char*, const char*> cases[] = {
      {"a*b", "illegal base64 data at input byte 1"},
      {"Zg=a", "illegal base64 data at input byte 2"},
      {"Zg===", "illegal base64 data at input byte 2"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
  };
  for (const auto& [text, want] : cases) {
    auto decoded = Base64DecodeAs(text, Base64Alphabet::kStandard, Base64Padding::kPadded);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error().Message(), want) << text;
  }
}

constexpr Base64Alphabet kStd = Base64Alphabet::kStandard;
constexpr Base64Alphabet kUrl = Base64Alphabet::kUrlSafe;
constexpr Base64Padding kPad = Base64Padding::kPadded;
constexpr Base64Padding kRaw = Base64Padding::kUnpadded;

TEST(Base64StrictTest, DecodesOrNamesTheFirstBadOffset) {
  struct Case {
    Base64Alphabet alphabet;
    Base64Padding padding;
    std::string text;
    std::optional<std::string> bytes;  // none: fails at `offset`
    // Read only for rows that fail; the 0 in the others is a filler.
    int offset;
  };
  const std::string fb_ff = "\xfb\xff";
  // "QR==" still gives "A": the low four bits of "R" are dropped unchecked. "QQ=" fails at 0, the
  // start of its unfinished group, because "=" is not judged there, while the complete group
  // "Q===" fails at its first "=", offset 1. Unpadded, "QUJDR" leaves one lone character, reported
  // at its own offset 4.
  const Case cases[] = {
      {kStd, kPad, "QUJD", "ABC", 0},
      {kStd, kPad, "QUI=", "AB", 0},
      {kStd, kPad, "QQ==", "A", 0},
      {kStd, kPad, "", "", 0},
      {kStd, kPad, "QR==", "A", 0},
      {kStd, kPad, "+/8=", fb_ff, 0},
      {kStd, kPad, "QQ=", std::nullopt, 0},
      {kStd, kPad, "Q===", std::nullopt, 1},
      {kStd, kPad, "QQ=A", std::nullopt, 2},
      {kStd, kPad, "=QQQ", std::nullopt, 0},
      {kStd, kPad, "QU I", std::nullopt, 2},
      {kStd, kPad, "-_8=", std::nullopt, 0},
      {kStd, kPad, "QUJD\n", std::nullopt, 4},
      {kStd, kPad, "QQ==QUJD", std::nullopt, 2},
      {kStd, kPad, "QUJDQUI", std::nullopt, 4},
      {kStd, kRaw, "QUI", "AB", 0},
      {kStd, kRaw, "QUI=", std::nullopt, 3},
      {kUrl, kPad, "-_8=", fb_ff, 0},
      {kUrl, kPad, "+/8=", std::nullopt, 0},
      {kUrl, kRaw, "-_8", fb_ff, 0},
      {kUrl, kRaw, "", "", 0},
      {kUrl, kRaw, "-_8=", std::nullopt, 3},
      {kUrl, kRaw, "QUJDR", std::nullopt, 4},
      {kUrl, kRaw, "+/8", std::nullopt, 0},
      {kUrl, kRaw, "QQ\r\n", std::nullopt, 2},
  };
  for (const Case& c : cases) {
    // Names the row in any failure below; the enums are cast because scoped enums do not convert
    // to int by themselves.
    SCOPED_TRACE(testing::Message() << "text " << c.text << " alphabet " << int(c.alphabet) << " padding "
                                    << int(c.padding));
    Result<std::string> got = Base64DecodeAs(c.text, c.alphabet, c.padding);
    if (c.bytes) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, *c.bytes);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), "illegal base64 data at input byte " + std::to_string(c.offset));
    }
  }
}

TEST(Base64StrictTest, EveryFormRoundTrips) {
  std::vector<std::string> inputs;
  // Lengths 0 to 5 give every remainder modulo 3, both with and without a full group before it.
  // The bytes start at 0xf0, so the high bit is set in the first three, where a sign-extended byte
  // would spoil its neighbours.
  for (int n = 0; n <= 5; ++n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(0xf0 + 7 * i);
    inputs.push_back(s);
  }
  // The counter is an int because a one-byte counter could not pass 0xff to end the loop.
  for (int b = 0; b <= 0xff; ++b) inputs.emplace_back(1, static_cast<char>(b));
  for (Base64Alphabet alphabet : {kStd, kUrl}) {
    for (Base64Padding padding : {kPad, kRaw}) {
      for (const std::string& bytes : inputs) {
        const std::string text = Base64EncodeAs(bytes, alphabet, padding);
        Result<std::string> back = Base64DecodeAs(text, alphabet, padding);
        ASSERT_TRUE(back.ok()) << text;
        EXPECT_EQ(*back, bytes) << text;
      }
    }
  }
  // Fixed texts are needed too: a round trip alone would pass if encoder and decoder shared the
  // same mistake.
  EXPECT_EQ(Base64EncodeAs("AB", kStd, kPad), "QUI=");
  EXPECT_EQ(Base64EncodeAs("\xfb\xff", kUrl, kRaw), "-_8");
}

TEST(PercentDecodeTest, EscapesPlusAndMalformedInput) {
  struct Case {
    const char* text;
    bool plus_is_space;
    std::optional<std::string> want;
  };
  // An escaped plus stays a plus even when "+" means a space, since decoded output is not read
  // again. "100%" and "%4" end before two digits, and "%4g" fails on its second digit alone.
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
