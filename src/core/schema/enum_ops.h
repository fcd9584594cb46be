// The number and copy operations of every schema enum, in the forms callers
// need them (the name is schema_names.h's EnumValueName).
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

namespace core::schema {

// The value's number, the signed 32-bit integer unchanged.
template <typename E>
int32_t EnumNumber(E value) {
  static_assert(std::is_enum_v<E>);
  return static_cast<int32_t>(value);
}

// A newly allocated copy of the value, owned by the caller: an optional enum
// value where a null pointer means none. Every call gives a distinct object.
template <typename E>
std::unique_ptr<E> EnumCopy(E value) {
  static_assert(std::is_enum_v<E>);
  return std::make_unique<E>(value);
}

}  // namespace core::schema
