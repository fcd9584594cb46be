#include "offline/external/activationservice/attestation_code_sharing/regionmapping/regionmapping.h"

#include <gtest/gtest.h>

namespace regionmapping {
namespace {

TEST(RegionTest, Table) {
  struct Case { const char* country; const char* env; const char* want; };
  const Case cases[] = {
      {"Singapore", "prod", "asia-southeast1"}, {"Singapore", "dev", "asia-east1"},
      {"Singapore", "staging", "asia-east1"},   {"Japan", "staging", "asia-east1"},
      {"Australia", "prod", "asia-southeast1"}, {"India", "dev", "asia-east1"},
      {"Canada", "dev", "us-central1"},         {"United Kingdom", "prod", "europe-west1"},
      {"Norway", "staging", "europe-west1"},    {"Switzerland", "prod", "europe-west1"},
      {"Germany", "prod", "europe-west1"},      {"Luxemborg", "prod", "europe-west1"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(CountryToCode().count(c.country)) << c.country;
    EXPECT_EQ(Region(CountryToCode().at(c.country), c.env), c.want) << c.country << " " << c.env;
  }
  EXPECT_EQ(CountryToCode().size(), 36u);
  EXPECT_EQ(Region("ZZ", "prod"), "");
  EXPECT_EQ(Region("SG", "Prod"), "asia-east1");  // only exactly "prod" is production
}

}  // namespace
}  // namespace regionmapping
