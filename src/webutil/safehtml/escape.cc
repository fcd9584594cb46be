// The escapers. URL filtering keeps script-bearing schemes out of links.
#include "webutil/safehtml/escape.h"

#include <array>
#include <cctype>

#include "core/ascii.h"

namespace safehtml::internal {
namespace {

// It starts with a hash, so a filtered link points to a fragment of the current page. It contains
// nothing that HTML escaping would change and is appended directly.
constexpr std::string_view kFilteredUrl = "#ZgotmplZ";
constexpr std::array<std::string_view, 3> kSafeSchemes = {"http", "https", "mailto"};
constexpr char kHex[] = "0123456789ABCDEF";

// The unsigned parameter keeps both indexes within 0..15: a space, 0x20, gives %20.
void percent(std::string& out, unsigned char ch) {
  out.push_back('%');
  out.push_back(kHex[ch >> 4]);
  out.push_back(kHex[ch & 15]);
}

bool isUnreserved(unsigned char ch) {
  return std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~';
}

// Characters that keep their meaning in a URL and need no encoding.
bool isUrlCharacter(unsigned char ch) {
  static constexpr std::string_view kReserved = "!#$&*+,/:;=?@[]'()";
  // A percent sign is kept, so a sequence that is already encoded, such as %20, is not encoded
  // twice.
  return isUnreserved(ch) || ch == '%' || kReserved.find(static_cast<char>(ch)) != std::string_view::npos;
}

bool hasSafeScheme(std::string_view url) {
  const size_t colon = url.find(':');
  // Without a colon there is no scheme, and the URL is relative.
  if (colon == std::string_view::npos) return true;
  // A "/", "?" or "#" before the colon means the colon is not a scheme's.
  if (url.find_first_of("/?#") < colon) return true;
  // Schemes are compared in lower case and in full: "HTTPS" passes, while "JavaScript" becomes
  // "javascript", matches nothing and is refused.
  const std::string scheme = core::AsciiLower(url.substr(0, colon));
  for (std::string_view safe : kSafeSchemes) {
    if (scheme == safe) return true;
  }
  return false;
}

}  // namespace

void EscapeHtml(std::string& out, std::string_view text) {
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // NUL becomes the replacement character U+FFFD itself, not a reference.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out.push_back(ch);
    }
  }
}

void EscapeUrlStart(std::string& out, std::string_view url) {
  if (!hasSafeScheme(url)) {
    // The whole URL is dropped, not just its scheme.
    out += kFilteredUrl;
    return;
  }
  EscapeUrlNormal(out, url);
}

void EscapeUrlNormal(std::string& out, std::string_view url) {
  // Two passes are needed because ampersands and quotes may stand in a URL but not bare in an
  // attribute: "a b&c" becomes "a%20b&c", then "a%20b&amp;c".
  std::string normalized;
  for (char ch : url) {
    const auto u = static_cast<unsigned char>(ch);
    if (isUrlCharacter(u)) normalized.push_back(ch);
    else percent(normalized, u);
  }
  EscapeHtml(out, normalized);
}

void EscapeUrlPart(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    // Only unreserved characters and percent sequences come out, none of which HTML escaping would
    // alter, so no second pass follows: "a&b" gives "a%26b".
    if (isUnreserved(u)) out.push_back(ch);
    else percent(out, u);
  }
}

}  // namespace safehtml::internal
