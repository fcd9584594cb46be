// The normal form of the configuration's enumeration lists (launch groups,
// data usages, processing purposes): ascending by number, each value once.
#pragma once

#include <algorithm>

namespace privacycontextdefaults {

// Sorts `list` ascending in place and drops the repeats. Works on the
// generated repeated enum fields and on vectors of enum values.
template <typename List>
void normalize(List& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace privacycontextdefaults
