// For tests of the privacy-context components: records from their text form
// and a flag set for one scope.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "privacy/context/merge/text_testing.h"

namespace wrapper_testing {

using text_testing::ExpectText;
using text_testing::FromText;

// Sets a flag for one scope.
class ScopedFlag {
 public:
  ScopedFlag(const char* name, const std::string& value) : name_(name), old_(flag::Lookup(name)->value->String()) {
    EXPECT_FALSE(flag::Set(name, value));
  }
  ~ScopedFlag() { EXPECT_FALSE(flag::Set(name_, old_)); }
  ScopedFlag(const ScopedFlag&) = delete;
  ScopedFlag& operator=(const ScopedFlag&) = delete;

 private:
  std::string name_, old_;
};

}  // namespace wrapper_testing
