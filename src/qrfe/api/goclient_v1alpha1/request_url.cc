// Building the request URL of a call (see request_url.h).
#include "qrfe/api/goclient_v1alpha1/request_url.h"

#include "core/format.h"

namespace goclient_v1alpha1 {
namespace {

// Makes the pieces of a request URL: ResolveReference joins a relative path to the base,
// EncodeQuery writes the parameters, and ExpandReserved writes a resource name for use inside the
// path. Escaping goes byte by byte, and both escaping functions share IsUnreserved and
// AppendEscaped. ExpandReserved lets slashes and dots through, so a name has to pass
// CheckApplianceName separately.
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::string_view kSubDelimiters = "!$&'()*+,;=";
constexpr std::string_view kGeneralDelimitersKept = ":/[]@";

bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Takes an unsigned char so that bytes from 0x80 up give a table index of 0 to 15; the byte 0xC3
// becomes %C3.
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0xF];
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (IsUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      // A real plus sign is not unreserved and becomes %2B, so the two stay distinct.
      out += '+';
    } else {
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// remove_dot_segments of RFC 3986, section 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      // Removes two characters and leaves the second slash to begin the next segment: "/./b"
      // becomes "/b".
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      // Keeps the slash after the dots, then takes the last segment off the output: "/a/b/../c"
      // gives "/a/c". With no segment left to take, the output stays empty, so the path cannot
      // climb above its root.
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      const size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      // The search starts at 1 so that a leading slash moves together with its segment.
      const size_t next = path.find('/', 1);
      const size_t take = next == std::string_view::npos ? path.size() : next;
      out += path.substr(0, take);
      path.remove_prefix(take);
    }
  }
  return out;
}

}  // namespace

std::string ResolveReference(std::string_view base, std::string_view reference) {
  base = base.substr(0, base.find_first_of("?#"));
  std::string_view prefix;  // scheme and authority
  std::string_view path = base;
  const size_t scheme_end = base.find("://");
  if (scheme_end != std::string_view::npos) {
    const size_t path_begin = base.find('/', scheme_end + 3);
    prefix = base.substr(0, path_begin == std::string_view::npos ? base.size() : path_begin);
    path = path_begin == std::string_view::npos ? std::string_view() : base.substr(path_begin);
  }
  std::string merged;
  if (!prefix.empty() && path.empty()) {
    merged = "/" + std::string(reference);
  } else {
    const size_t last = path.rfind('/');
    // Keeps the path up to its last slash, so "/a/b" with "v1" gives "/a/v1", while "/a/b/" gives
    // "/a/b/v1".
    merged = std::string(last == std::string_view::npos ? std::string_view() : path.substr(0, last + 1)) +
             std::string(reference);
  }
  return std::string(prefix) + RemoveDotSegments(merged);
}

std::string EncodeQuery(const UrlParams& params) {
  std::string out;
  for (const auto& [key, values] : params) {
    // A key with no values writes nothing, and one with several is repeated for each.
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key) + "=" + QueryEscape(value);
    }
  }
  return out;
}

std::string ExpandReserved(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (IsUnreserved(c) || kSubDelimiters.find(c) != std::string_view::npos ||
        kGeneralDelimitersKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // The percent sign lands here too, so a value that is already escaped is escaped again:
      // "%2F" becomes "%252F".
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

core::Error CheckApplianceName(std::string_view name) {
  size_t begin = 0;
  while (true) {
    const size_t end = name.find('/', begin);
    // An empty name yields one empty segment, and "a/" ends in one, so both are refused.
    const std::string_view segment = name.substr(begin, end == std::string_view::npos ? name.npos : end - begin);
    if (segment.empty() || segment == "." || segment == "..") {
      return core::Errorf("invalid appliance name %q: a segment is empty, \".\" or \"..\"", name);
    }
    if (end == std::string_view::npos) return core::Error();
    begin = end + 1;
  }
}

}  // namespace goclient_v1alpha1
