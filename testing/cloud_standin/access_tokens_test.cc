// Access tokens, bearer headers, page tokens and base64 texts.
#include "access_tokens.h"

#include <gtest/gtest.h>

#include "paging.h"

namespace standin {
namespace {

// Checks token lifetime, bearer header parsing and paging by calling the functions directly. Times
// are built by hand and passed in, so an hour goes by without waiting. The paging test feeds each
// page's next_token back into PageOf until an empty one ends the loop.
TEST(StandinAccessTokensTest, TokenIsValidForAnHourOnly) {
  AccessTokens tokens;
  const core::Time issued = core::Time() + std::chrono::hours(1000);
  const std::string token = tokens.Issue("user:a@b", issued);
  const std::string other = tokens.Issue("user:a@b", issued);
  EXPECT_NE(token, other);
  // One second before expiry the token still works; exactly at 3600 seconds it no longer does.
  EXPECT_EQ(tokens.Lookup(token, issued + std::chrono::seconds(kAccessTokenSeconds - 1)), "user:a@b");
  EXPECT_FALSE(tokens.Lookup(token, issued + std::chrono::seconds(kAccessTokenSeconds)));
  EXPECT_FALSE(tokens.Lookup("sat.unknown", issued));
}

TEST(StandinAccessTokensTest, BearerTokenOfAuthorizationHeader) {
  const std::pair<const char*, const char*> cases[] = {
      {"Bearer abc", "abc"}, {"Bearer ", ""}, {"bearer abc", ""}, {"Basic abc", ""}, {"", ""}};
  for (const auto& [header, token] : cases) EXPECT_EQ(BearerToken(header), token) << header;
}

TEST(StandinPagingTest, PagesCoverEveryItemOnce) {
  size_t seen = 0;
  std::string token;
  int pages = 0;
  do {
    // Five items, two to a page, give the ranges 0-2, 2-4 and 4-5.
    auto page = PageOf(5, 2, token);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->begin, seen);
    seen = page->end;
    token = page->next_token;
    ++pages;
  } while (!token.empty());
  EXPECT_EQ(seen, 5u);
  EXPECT_EQ(pages, 3);
  // An empty listing is a valid page with no successor, not an error.
  EXPECT_TRUE(PageOf(0, 2, "").ok());
  EXPECT_TRUE(PageOf(0, 2, "")->next_token.empty());
  for (const char* bad : {"bogus", "cGFnZTo5", "cGFnZTp4"}) EXPECT_FALSE(PageOf(5, 2, bad).ok()) << bad;
}

}  // namespace
}  // namespace standin
