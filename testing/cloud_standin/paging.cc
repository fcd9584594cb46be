// Offset-based page tokens, wrapped so clients treat them as opaque.
#include "paging.h"

#include <algorithm>
#include <charconv>

#include "core/encoding.h"

namespace standin {
namespace {

// A decoded token must begin with this, so other base64 text is refused.
constexpr std::string_view kTokenTag = "page:";

}  // namespace

// With 5 items and pages of 2, the empty token gives [0, 2) and a token for "page:2", then follow
// [2, 4) with "page:4" and [4, 5) without a token.
core::Result<PageSpan> PageOf(size_t total, size_t page_size, const std::string& token) {
  PageSpan span;
  if (!token.empty()) {
    auto decoded = core::Base64DecodeAs(token, core::Base64Alphabet::kUrlSafe, core::Base64Padding::kUnpadded);
    if (!decoded.ok() || decoded->rfind(kTokenTag, 0) != 0) return core::New("Invalid page token.");
    const std::string digits = decoded->substr(kTokenTag.size());
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), span.begin);
    // The digits must be used up to the end, and a start equal to total is still accepted as an
    // empty last page.
    if (ec != std::errc() || ptr != digits.data() + digits.size() || span.begin > total) {
      return core::New("Invalid page token.");
    }
  }
  // A page size of 0 counts as 1; otherwise the next token would point at the same start forever.
  span.end = std::min(total, span.begin + std::max<size_t>(page_size, 1));
  if (span.end < total) span.next_token = core::Base64UrlEncode(std::string(kTokenTag) + std::to_string(span.end));
  return span;
}

}  // namespace standin
