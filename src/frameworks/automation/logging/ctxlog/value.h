// An owned, formattable value of any type: the arguments of a context-logger
// call as header fragments and scrubbers see them.
#pragma once

#include <memory>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

#include "core/format.h"

namespace ctxlog {

class Value {
 public:
  template <typename T>
  static Value Of(T value) {
    auto stored = std::make_shared<const T>(std::move(value));
    core::FormatArg arg(*stored);
    return Value(std::move(stored), std::move(arg), typeid(T));
  }

  // The held value when it is a T, else null.
  template <typename T>
  const T* As() const {
    return type_ == typeid(T) ? static_cast<const T*>(stored_.get()) : nullptr;
  }
  // The value as a formatting argument; valid as long as this Value.
  const core::FormatArg& arg() const { return arg_; }

 private:
  Value(std::shared_ptr<const void> stored, core::FormatArg arg, std::type_index type)
      : stored_(std::move(stored)), arg_(std::move(arg)), type_(type) {}

  std::shared_ptr<const void> stored_;
  core::FormatArg arg_;  // refers into *stored_
  std::type_index type_;
};

}  // namespace ctxlog
