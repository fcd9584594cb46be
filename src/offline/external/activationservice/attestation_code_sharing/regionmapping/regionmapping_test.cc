/*
 * Checks the country and region lookups against a separate copy of the expected table, then with
 * inputs that fall outside it. The first test goes from country name to code and from code to
 * region in three environments; the second covers unknown codes and unusual environment strings.
 * Neither calls Init, so the tables are built by whichever lookup comes first. The tests only read
 * that shared data, so their order does not matter.
 */
#include "offline/external/activationservice/attestation_code_sharing/regionmapping/regionmapping.h"

#include <gtest/gtest.h>

namespace regionmapping {
namespace {

// Every row: the country's code, its region in production, and its region in
// the other two environments (different only for the Asia-Pacific codes).
TEST(RegionTest, EveryCountryCodeAndRegion) {
  struct Case {
    const char* country;
    const char* code;
    const char* prod;
    const char* other;
  };
  // Written out rather than derived from the table under test, so a changed row there has to be
  // changed here as well, with the country spelled identically.
  const Case cases[] = {
      {"United States", "US", "us-central1", "us-central1"},
      {"Austria", "AT", "europe-west1", "europe-west1"},
      {"Belgium", "BE", "europe-west1", "europe-west1"},
      {"Bulgaria", "BG", "europe-west1", "europe-west1"},
      {"Croatia", "HR", "europe-west1", "europe-west1"},
      {"Cyprus", "CY", "europe-west1", "europe-west1"},
      {"Czechia", "CZ", "europe-west1", "europe-west1"},
      {"Denmark", "DK", "europe-west1", "europe-west1"},
      {"Estonia", "EE", "europe-west1", "europe-west1"},
      {"Finland", "FI", "europe-west1", "europe-west1"},
      {"France", "FR", "europe-west1", "europe-west1"},
      {"Germany", "DE", "europe-west1", "europe-west1"},
      {"Greece", "GR", "europe-west1", "europe-west1"},
      {"Hungary", "HU", "europe-west1", "europe-west1"},
      {"Ireland", "IE", "europe-west1", "europe-west1"},
      {"Italy", "IT", "europe-west1", "europe-west1"},
      {"Latvia", "LV", "europe-west1", "europe-west1"},
      {"Lithuania", "LT", "europe-west1", "europe-west1"},
      {"Luxemborg", "LU", "europe-west1", "europe-west1"},
      {"Malta", "MT", "europe-west1", "europe-west1"},
      {"Netherlands", "NL", "europe-west1", "europe-west1"},
      {"Poland", "PL", "europe-west1", "europe-west1"},
      {"Portugal", "PT", "europe-west1", "europe-west1"},
      {"Romania", "RO", "europe-west1", "europe-west1"},
      {"Slovakia", "SK", "europe-west1", "europe-west1"},
      {"Slovenia", "SI", "europe-west1", "europe-west1"},
      {"Spain", "ES", "europe-west1", "europe-west1"},
      {"Sweden", "SE", "europe-west1", "europe-west1"},
      {"United Kingdom", "GB", "europe-west1", "europe-west1"},
      {"Canada", "CA", "us-central1", "us-central1"},
      {"Norway", "NO", "europe-west1", "europe-west1"},
      {"Switzerland", "CH", "europe-west1", "europe-west1"},
      {"Singapore", "SG", "asia-southeast1", "asia-east1"},
      {"Japan", "JP", "asia-southeast1", "asia-east1"},
      {"Australia", "AU", "asia-southeast1", "asia-east1"},
      {"India", "IN", "asia-southeast1", "asia-east1"},
  };
  // Together with the lookups below, equal sizes also rule out a country in the map that has no
  // case here.
  ASSERT_EQ(CountryToCode().size(), std::size(cases));
  for (const Case& c : cases) {
    const auto it = CountryToCode().find(c.country);
    // Has to stop the test on a missing country, because the next line dereferences the iterator.
    ASSERT_NE(it, CountryToCode().end()) << c.country;
    EXPECT_EQ(it->second, c.code) << c.country;
    // Takes the code from the case, not from the map, so a wrong map entry does not disturb the
    // region checks.
    EXPECT_EQ(Region(c.code, "prod"), c.prod) << c.code;
    EXPECT_EQ(Region(c.code, "dev"), c.other) << c.code;
    EXPECT_EQ(Region(c.code, "staging"), c.other) << c.code;
  }
}

TEST(RegionTest, UnknownCodesAndEnvironmentSpelling) {
  EXPECT_EQ(Region("ZZ", "prod"), "");
  // ZZ is not among the four overridden codes, so even outside production it reaches the table and
  // finds nothing.
  EXPECT_EQ(Region("ZZ", "dev"), "");
  EXPECT_EQ(Region("sg", "prod"), "");                // codes are upper case
  EXPECT_EQ(Region("SG", "Prod"), "asia-east1");      // only exactly "prod" is production
  EXPECT_EQ(Region("SG", ""), "asia-east1");
  EXPECT_EQ(Region("US", "anything"), "us-central1");  // other codes ignore the environment
}

}  // namespace
}  // namespace regionmapping
