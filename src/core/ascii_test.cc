/*
 * Compares the ASCII helpers with literal results, choosing inputs at the edges of each rule; a
 * failing table row prints its input.
 */
#include "core/ascii.h"

#include <gtest/gtest.h>

#include <vector>

namespace core {
namespace {

TEST(AsciiTest, FoldsAndComparesOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower("Content-Type: ABC xyz 09@[`{"), "content-type: abc xyz 09@[`{");
  // Bytes beyond ASCII (here UTF-8 for "Ä") stay as they are.
  EXPECT_EQ(AsciiLower("\xC3\x84Z"), "\xC3\x84z");
  EXPECT_EQ(AsciiUpper("us-central1 xyz@[`{ \xC3\xA4"), "US-CENTRAL1 XYZ@[`{ \xC3\xA4");
  EXPECT_TRUE(EqualsIgnoringAsciiCase("Keep-Alive", "keep-ALIVE"));
  // Without the size check, comparing over the first text's length would accept this prefix.
  EXPECT_FALSE(EqualsIgnoringAsciiCase("close", "closed"));
  // They differ by 0x20, as 'A' and 'a' do, so folding by that bit alone would match them.
  EXPECT_FALSE(EqualsIgnoringAsciiCase("@", "`"));  // neighbours of the letters
}

TEST(AsciiTest, CanonicalHeaderKeyTable) {
  // In "9x-y" the digit uses up the initial upper case, so x stays lower and only y, after the
  // hyphen, is raised.
  const struct {
    std::string_view in, want;
  } cases[] = {{"x-xss-protection", "X-Xss-Protection"}, {"X-XSS-Protection", "X-Xss-Protection"},
               {"content-TYPE", "Content-Type"}, {"a--b", "A--B"}, {"", ""}, {"9x-y", "9x-Y"}};
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(AsciiTest, TrimBlanksTable) {
  // Line feeds are not blanks here, so "\nx\n" comes back whole.
  const struct {
    std::string_view in, want;
  } cases[] = {{"", ""}, {" \t ", ""}, {"\tchunked ", "chunked"}, {"a b", "a b"}, {"\nx\n", "\nx\n"}};
  for (const auto& c : cases) EXPECT_EQ(TrimBlanks(c.in), c.want) << c.in;
}

TEST(AsciiTest, FieldsTable) {
  const struct {
    std::string_view in;
    std::vector<std::string_view> want;
  } cases[] = {{"", {}}, {" \t\r\n", {}}, {"Tcp: 1  2\t3", {"Tcp:", "1", "2", "3"}}, {"\va\fb ", {"a", "b"}}};
  for (const auto& c : cases) EXPECT_EQ(AsciiFields(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace core
