// The form of a bucket name: its characters, its ends, its length and its
// dot-separated parts.
#include "offline/customer_onboard/prendix/perm/bucket_name.h"

#include <algorithm>
#include <vector>

namespace perm {
namespace {

constexpr size_t kMinLength = 3;
constexpr size_t kMaxLength = 63;
// A name with dots is a domain name: longer in all, each part as long as a
// name without dots may be.
constexpr size_t kMaxDottedLength = 222;
constexpr size_t kMaxPartLength = 63;
// Four numbers separated by dots read as an IP address.
constexpr size_t kAddressParts = 4;

bool IsLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(char c) { return IsLowerOrDigit(c) || c == '-' || c == '_' || c == '.'; }

std::vector<std::string_view> DotParts(std::string_view name) {
  std::vector<std::string_view> parts;
  for (size_t dot; (dot = name.find('.')) != std::string_view::npos; name.remove_prefix(dot + 1)) {
    parts.push_back(name.substr(0, dot));
  }
  parts.push_back(name);
  return parts;
}

bool IsAddressForm(const std::vector<std::string_view>& parts) {
  return parts.size() == kAddressParts && std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
           return !part.empty() && std::all_of(part.begin(), part.end(), IsDigit);
         });
}

}  // namespace

std::string BucketNameProblem(std::string_view name) {
  if (!std::all_of(name.begin(), name.end(), IsNameChar)) {
    return "it may hold only lower-case letters, digits, \"-\", \"_\" and \".\"";
  }
  const bool dotted = name.find('.') != std::string_view::npos;
  if (name.size() < kMinLength || name.size() > (dotted ? kMaxDottedLength : kMaxLength)) {
    return "it must be 3 to 63 characters long (up to 222 when it holds dots)";
  }
  if (!IsLowerOrDigit(name.front()) || !IsLowerOrDigit(name.back())) {
    return "it must begin and end with a letter or a digit";
  }
  const std::vector<std::string_view> parts = DotParts(name);
  if (std::any_of(parts.begin(), parts.end(), [](std::string_view part) { return part.size() > kMaxPartLength; })) {
    return "each of its dot-separated parts must be at most 63 characters long";
  }
  if (IsAddressForm(parts)) return "it cannot have the form of an IP address";
  return "";
}

}  // namespace perm
