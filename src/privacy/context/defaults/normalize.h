// The two forms of the configuration's enumeration lists: normalised
// (launch groups, data usages, processing purposes: ascending by number, each
// value once) and deduplicated (rollout modes, enforced policies: each value
// once, in the order of first occurrence).
#pragma once

#include <algorithm>
#include <cstddef>
#include <set>

namespace privacycontextdefaults {

// Sorts `list` ascending in place and drops the repeats. Works on the
// generated repeated enum fields and on vectors of enum values.
template <typename List>
void normalize(List& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Drops the repeats of `list` in place, keeping the first occurrence of each
// value and the order.
// Short lists (the usual case) are searched in place and allocate nothing.
inline constexpr size_t kDedupInPlaceMax = 32;

template <typename List>
void dedupKeepFirst(List& list) {
  auto out = list.begin();
  if (static_cast<size_t>(list.size()) <= kDedupInPlaceMax) {
    for (auto at = list.begin(); at != list.end(); ++at) {
      const int value = static_cast<int>(*at);
      const bool seen =
          std::any_of(list.begin(), out, [value](const auto& kept) { return static_cast<int>(kept) == value; });
      if (seen) continue;
      if (out != at) *out = *at;  // no store while nothing has been dropped
      ++out;
    }
  } else {
    std::set<int> seen;
    for (auto at = list.begin(); at != list.end(); ++at) {
      if (seen.insert(static_cast<int>(*at)).second) *out++ = *at;
    }
  }
  if (out != list.end()) list.erase(out, list.end());
}

}  // namespace privacycontextdefaults
