// For tests of the privacy-context components: records from their text form
// and a propagation switch set for one scope.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "base/flag/flag.h"

namespace wrapper_testing {

template <typename M>
M FromText(const std::string& text) {
  M out;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &out)) << text;
  return out;
}

// `got` equals the record written as `want`.
template <typename M>
void ExpectText(const M& got, const std::string& want) {
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, FromText<M>(want)))
      << "got: " << got.ShortDebugString() << "\nwant: " << want;
}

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
