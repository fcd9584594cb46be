// The sorted union of two lists, shared by the merges of this component.
#pragma once

#include <algorithm>
#include <vector>

#include <google/protobuf/repeated_field.h>

namespace privacycontextmerge {

// The elements of `a` and `b`, ascending, each once.
template <typename T>
std::vector<T> SortedUnion(const google::protobuf::RepeatedField<T>& a, const google::protobuf::RepeatedField<T>& b) {
  std::vector<T> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Replaces the contents of `field` with `values`.
template <typename T>
void Assign(google::protobuf::RepeatedField<T>& field, const std::vector<T>& values) {
  field.Clear();
  for (const T& v : values) field.Add(v);
}

// The position of `value` in `order`, or -1 when it is not there: a value
// outside an order loses every comparison.
template <typename T, size_t N>
int PositionIn(const T (&order)[N], int value) {
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<int>(order[i]) == value) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace privacycontextmerge
