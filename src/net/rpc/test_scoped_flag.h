// For the core's tests: a command-line flag set to a value for one scope.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/flag/flag.h"

namespace rpctest {

class ScopedFlag {
 public:
  ScopedFlag(const char* name, const std::string& value) : name_(name), old_(flag::Lookup(name)->value->String()) {
    EXPECT_FALSE(flag::Set(name, value)) << name;
  }
  ~ScopedFlag() { EXPECT_FALSE(flag::Set(name_, old_)) << name_; }
  ScopedFlag(const ScopedFlag&) = delete;
  ScopedFlag& operator=(const ScopedFlag&) = delete;

 private:
  std::string name_, old_;
};

}  // namespace rpctest
