// Flag values that calls read while they may still change: the stored value
// is read and written atomically, so a reader takes no lock and never sees a
// torn value. The declaring code owns the variable, stores its default in it
// and declares the flag with a value bound to it; the code that uses the
// setting reads the same variable.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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

// A boolean flag: a 32-bit word holding 0 (false) or 1 (true); any other
// word reads as true.
class boolValue final : public flag::Value {
 public:
  explicit boolValue(std::atomic<uint32_t>& v) : v_(v) {}

  // The current flag (a bool in the std::any).
  std::any Get() const override { return v_.load() != 0; }
  // Parses `text` as a boolean and stores the result, false when parsing
  // fails; answers the parse error.
  core::Error Set(std::string_view text) override;
  std::string String() const override { return v_.load() != 0 ? "true" : "false"; }
  // The flag's name alone on the command line sets it.
  bool IsBoolFlag() const override { return true; }
  std::optional<std::string> TypeDescription() const override { return "bool"; }

 private:
  std::atomic<uint32_t>& v_;
};

// The holder of an atomically read text: empty until the first store, then
// replaced whole by each store. A reader gets the text of one store, never a
// mix. A short lock guards the pointer: the standard library's atomic shared
// pointer hides its lock in the pointer word, where the thread checker cannot
// see it.
class TextHolder {
 public:
  std::shared_ptr<const std::string> load() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void store(std::shared_ptr<const std::string> text) { exchange(std::move(text)); }
  std::shared_ptr<const std::string> exchange(std::shared_ptr<const std::string> text) {
    std::lock_guard lock(mu_);
    text_.swap(text);
    return text;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::string> text_;
};

// A text flag.
class stringValue final : public flag::Value {
 public:
  explicit stringValue(TextHolder& v) : v_(v) {}

  // The held text (a std::string in the std::any); an empty std::any when no
  // text was ever stored.
  std::any Get() const override;
  // Stores `text`; never fails.
  core::Error Set(std::string_view text) override;
  // The held text, or the empty text when none was stored.
  std::string String() const override;
  std::optional<std::string> TypeDescription() const override { return "string"; }

 private:
  TextHolder& v_;
};

}  // namespace atomicflag
