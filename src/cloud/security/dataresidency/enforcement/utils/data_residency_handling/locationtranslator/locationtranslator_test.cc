// The translator: name conversion, the one-distinct-name rule and the error.
#include "cloud/security/dataresidency/enforcement/utils/data_residency_handling/locationtranslator/locationtranslator.h"

#include <gtest/gtest.h>

#include <vector>

#include "dataresidency/mapping/cloud/cloud_locations_enum.pb.h"

namespace locationtranslator {
namespace {

// Checks the translator with tables of inputs and expected results, calling InitLocationTranslator
// first in each test. One table covers the conversion alone, which accepts even an empty string;
// the other follows names through to enumeration numbers or an error text.
TEST(ConvertToLocationEnumString, AliasesThenUnderscoresAndUpperCase) {
  InitLocationTranslator();
  const struct {
    const char* in;
    const char* want;
  } cases[] = {{"us-central1", "US_CENTRAL1"}, {"in", "INDIA"}, {"IN", "IN"}, {"a-b-c", "A_B_C"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(ConvertToLocationEnumString(c.in), c.want) << c.in;
}

// The rows keep apart the two ways to a zero: a mixed list gives it without an error, while a lone
// name that does not parse, such as "IN", must fail. "India" reaches 36 through upper-casing, not
// through the alias.
TEST(TranslateToCloudDataResidencyLocation, OneDistinctNameIsLookedUp) {
  InitLocationTranslator();
  const struct {
    std::vector<std::string> in;
    int want;
    const char* error;  // null: no error
  } cases[] = {
      {{"us-central1"}, 132, nullptr},
      {{"in"}, 36, nullptr},
      {{"asia-south1", "asia-south1"}, 7, nullptr},
      {{"us", "eu"}, 0, nullptr},
      {{"mars"}, 0, "invalid intended Cloud location: mars"},
      {{"IN"}, 0, "invalid intended Cloud location: IN"},
      {{"US", "us"}, 0, nullptr},
      {{}, 0, nullptr},
      {{"in", "in"}, 36, nullptr},
      {{"INDIA"}, 36, nullptr},
      {{"us_central1"}, 132, nullptr},
      {{"CLOUD_DATA_RESIDENCY_LOCATION_UNSPECIFIED"}, 0, nullptr},
      {{"India"}, 36, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const auto got = TranslateToCloudDataResidencyLocation(c.in);
    if (c.error == nullptr) {
      // A failed ASSERT leaves the test, so the result is not dereferenced when it holds an error.
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(static_cast<int>(*got), c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace locationtranslator
