// For tests of the privacy-context components: records written in their text
// form, and comparison with such a record.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

namespace text_testing {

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

}  // namespace text_testing
