// The two forms of the configuration's enumeration lists: normalised
// (launch groups, data usages, processing purposes: ascending by number, each
// value once) and deduplicated (rollout modes, enforced policies: each value
// once, in the order of first occurrence).
#pragma once

#include <algorithm>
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
template <typename List>
void dedupKeepFirst(List& list) {
  std::set<int> seen;
  auto out = list.begin();
  for (auto at = list.begin(); at != list.end(); ++at) {
    if (seen.insert(static_cast<int>(*at)).second) *out++ = *at;
  }
  list.erase(out, list.end());
}

}  // namespace privacycontextdefaults
