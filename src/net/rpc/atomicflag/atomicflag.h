// Flag values that calls read while they may still change: the stored value
// is read and written atomically, so a reader takes no lock and never sees a
// torn value. The declaring code owns the variable, stores its default in it
// and declares the flag with a value bound to it; the code that uses the
// setting reads the same variable.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/flag/flag.h"
#include "core/error.h"

namespace atomicflag {

// A signed 64-bit integer flag.
class int64Value final : public flag::Value {
 public:
  explicit int64Value(std::atomic<int64_t>& v) : v_(v) {}

  // The current integer (an int64_t in the std::any).
  std::any Get() const override { return v_.load(); }
  // Parses `text` (base from its prefix, an optional sign, underscores
  // between digits) and stores the result even when parsing fails: 0 for a
  // text that is no number, the nearest limit for one out of range. Answers
  // the parse error.
  core::Error Set(std::string_view text) override;
  // The current value in decimal.
  std::string String() const override;
  std::optional<std::string> TypeDescription() const override { return "int"; }

 private:
  std::atomic<int64_t>& v_;
};

}  // namespace atomicflag
