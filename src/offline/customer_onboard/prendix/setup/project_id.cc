// Project IDs.
#include "offline/customer_onboard/prendix/setup/project_id.h"

#include <algorithm>

namespace prendix {
namespace {

bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// The length is tested first because front() and back() need a non-empty view; an empty ID is
// refused before either runs.
bool IsPlainProjectId(std::string_view id) {
  if (id.size() < 6 || id.size() > 30 || !Lower(id.front()) || id.back() == '-') return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return Lower(c) || Digit(c) || c == '-'; });
}

}  // namespace

bool IsProjectId(std::string_view id) {
  // Only the first colon splits, so a later one falls into the ID part and is refused there:
  // "a.b:cdefgh:i" leaves "cdefgh:i".
  const size_t colon = id.find(':');
  if (colon == std::string_view::npos) return IsPlainProjectId(id);
  const std::string_view domain = id.substr(0, colon);
  return !domain.empty() &&
         std::all_of(domain.begin(), domain.end(), [](char c) { return Lower(c) || Digit(c) || c == '-' || c == '.'; }) &&
         IsPlainProjectId(id.substr(colon + 1));
}

}  // namespace prendix
