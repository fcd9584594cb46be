// Percent-encoding of path segments and query values.
#include "cloud/request_path.h"

#include <cassert>

#include "core/format.h"
#include "util/status/status.h"

namespace cloud {
namespace {

// Plain range tests, unlike isalnum, do not depend on the C locale, so bytes from 0x80 up are
// never let through.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string EscapeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Reading each byte as unsigned keeps c >> 4 within 0..15: 0xC3 gives 12 and 3, written "%C3". A
  // negative char would index outside kHex.
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

core::Result<std::string> ExpandPath(std::string_view pattern, std::initializer_list<std::string_view> ids) {
  std::string out;
  auto id = ids.begin();
  size_t pos = 0;
  while (pos < pattern.size()) {
    size_t open = pattern.find('{', pos);
    if (open == std::string_view::npos) break;
    size_t close = pattern.find('}', open);
    assert(close != std::string_view::npos && id != ids.end());
    out.append(pattern.substr(pos, open - pos));
    std::string_view name = pattern.substr(open + 1, close - open - 1);
    // These checks come before the escaping because EscapeSegment gives "", "." and ".." back
    // unchanged.
    if (id->empty()) {
      return status::Error(status::kInvalidArgument, core::Sprintf("empty %s in request path", name));
    }
    // "." and ".." would be resolved as dot segments and address another path.
    if (*id == "." || *id == "..") {
      return status::Error(status::kInvalidArgument, core::Sprintf("invalid %s %q in request path", name, *id));
    }
    // Only the identifier is escaped. Pattern text is copied as it stands, so its "/" and ":" keep
    // their meaning.
    out += EscapeSegment(*id);
    ++id;
    pos = close + 1;
  }
  assert(id == ids.end());
  // Adds what follows the last placeholder, such as ":enable", or a whole pattern without
  // placeholders.
  out.append(pattern.substr(pos));
  return out;
}

}  // namespace cloud
