// The value kinds of the flag library. Each holds a reference to the variable
// the declaring component reads; declaring stores the default in it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/flag/flag.h"

namespace flag {

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool& var) : var_(var) {}
  std::any Get() const override { return var_; }
  core::Error Set(std::string_view text) override;
  std::string String() const override { return var_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  std::optional<std::string> TypeDescription() const override { return "bool"; }

 private:
  bool& var_;
};

// The int and int64 kinds; they differ only in their type description.
class IntValue final : public Value {
 public:
  IntValue(int64_t& var, std::string type) : var_(var), type_(std::move(type)) {}
  std::any Get() const override { return var_; }
  core::Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(var_); }
  std::optional<std::string> TypeDescription() const override { return type_; }

 private:
  int64_t& var_;
  std::string type_;
};

// The uint and uint64 kinds.
class UintValue final : public Value {
 public:
  UintValue(uint64_t& var, std::string type) : var_(var), type_(std::move(type)) {}
  std::any Get() const override { return var_; }
  core::Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(var_); }
  std::optional<std::string> TypeDescription() const override { return type_; }

 private:
  uint64_t& var_;
  std::string type_;
};

// The string kind; the usage listing quotes its default.
class StringValue final : public Value {
 public:
  explicit StringValue(std::string& var) : var_(var) {}
  std::any Get() const override { return var_; }
  core::Error Set(std::string_view text) override {
    var_ = std::string(text);
    return {};
  }
  std::string String() const override { return var_; }
  std::optional<std::string> TypeDescription() const override { return "string"; }

 private:
  std::string& var_;
};

class Float64Value final : public Value {
 public:
  explicit Float64Value(double& var) : var_(var) {}
  std::any Get() const override { return var_; }
  core::Error Set(std::string_view text) override;
  std::string String() const override;
  // The XML help has always called this kind "string"; readers rely on it.
  std::optional<std::string> TypeDescription() const override { return "string"; }

 private:
  double& var_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(core::Duration& var) : var_(var) {}
  std::any Get() const override { return var_; }
  core::Error Set(std::string_view text) override;
  std::string String() const override { return core::FormatDuration(var_); }
  std::optional<std::string> TypeDescription() const override { return "duration"; }

 private:
  core::Duration& var_;
};

class StringListValue final : public Value {
 public:
  explicit StringListValue(std::vector<std::string>& var) : var_(var) {}
  std::any Get() const override { return var_; }
  core::Error Set(std::string_view text) override;
  std::string String() const override;
  std::optional<std::string> TypeDescription() const override { return "comma delimited string"; }

 private:
  std::vector<std::string>& var_;
};

}  // namespace flag
