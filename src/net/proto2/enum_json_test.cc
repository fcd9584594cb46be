// The legacy JSON reader of enum values.
#include "net/proto2/enum_json.h"

#include <gtest/gtest.h>

#include "storage/datapol/annotations/proto/retention_annotations.pb.h"

namespace {

// Failing rows expect 7, the starting value, which shows that an error leaves the variable
// untouched. 1e2 is refused although it equals 100, because the reader rejects any exponent;
// 4294967296 is 2^32, beyond int32, and must not wrap to 0.
TEST(EnumJSONTest, NamesNumbersAndFailures) {
  const struct {
    const char* json;
    int32_t want;  // the variable afterwards; it starts at 7
    const char* error;
  } kCases[] = {
      {"\"RT_WEEK\"", 10, ""},
      {"2", 2, ""},
      {"99", 99, ""},  // undeclared numbers are stored
      {"-3", -3, ""},
      {"null", 0, ""},
      {"\"rt_week\"", 7, "proto: invalid value for enum datapol.RetentionTag: rt_week"},
      {"1.5", 7, "proto: invalid input for enum datapol.RetentionTag: 1.5"},
      {"1e2", 7, "proto: invalid input for enum datapol.RetentionTag: 1e2"},
      {"true", 7, "proto: invalid input for enum datapol.RetentionTag: true"},
      {"4294967296", 7, "proto: invalid input for enum datapol.RetentionTag: 4294967296"},
      {"\"RT_WEEK", 7, "proto: invalid input for enum datapol.RetentionTag: \"RT_WEEK"},
      {"[1]", 7, "proto: invalid input for enum datapol.RetentionTag: [1]"},
  };
  for (const auto& c : kCases) {
    // Reset for each row, so a value stored by one case cannot satisfy the next.
    int32_t value = 7;
    core::Error err = proto2::UnmarshalEnumJSON(*datapol::RetentionTag_descriptor(), c.json, &value);
    EXPECT_EQ(value, c.want) << c.json;
    // A successful read returns an error that tests false, matched here by the empty text.
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.json;
  }
}

}  // namespace
