// The naming rule of new buckets.
#include "offline/customer_onboard/prendix/perm/bucket_name.h"

#include <algorithm>
#include <vector>

namespace perm {
namespace {

// Compares ASCII ranges directly, so the locale plays no part and the bytes of a non-ASCII letter
// are refused.
bool LowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Splits at every dot and keeps empty parts: "a..b" gives "a", "" and "b". The parts are views
// into name, so they must not outlive its characters.
std::vector<std::string_view> DotParts(std::string_view name) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool LooksLikeIpAddress(const std::vector<std::string_view>& parts) {
  if (parts.size() != 4) return false;
  return std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

}  // namespace

// Reports the first rule broken, so the order of the checks decides the message.
std::string BucketNameProblem(std::string_view name) {
  const bool dotted = name.find('.') != std::string_view::npos;
  const size_t max_length = dotted ? 222 : 63;
  // Must come first: it turns away the empty name, on which front() and back() below would be
  // undefined.
  if (name.size() < 3 || name.size() > max_length) {
    return dotted ? "it must have 3 to 222 characters" : "it must have 3 to 63 characters (up to 222 with dots)";
  }
  if (!std::all_of(name.begin(), name.end(), [](char c) { return LowerOrDigit(c) || c == '-' || c == '_' || c == '.'; })) {
    return "it may hold only lower-case letters, digits, \"-\", \"_\" and \".\"";
  }
  if (!LowerOrDigit(name.front()) || !LowerOrDigit(name.back())) {
    return "it must begin and end with a lower-case letter or a digit";
  }
  const std::vector<std::string_view> parts = DotParts(name);
  // Matters only for dotted names, as an undotted one longer than 63 has already been refused.
  if (std::any_of(parts.begin(), parts.end(), [](std::string_view part) { return part.size() > 63; })) {
    return "each of its dot-separated parts may have at most 63 characters";
  }
  if (LooksLikeIpAddress(parts)) return "it must not be an IP address (four dot-separated numbers)";
  return "";
}

}  // namespace perm
