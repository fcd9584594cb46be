// A typed context key with a comment; keys compare by identity.
#pragma once

#include <string>

#include "core/context.h"
#include "core/format.h"

namespace contextkey {

template <typename T>
class Key : public core::ContextKey<T> {
 public:
  using core::ContextKey<T>::ContextKey;
  std::string String() const { return core::Sprintf("contextkey.Key{%s}", this->comment()); }
};

}  // namespace contextkey
