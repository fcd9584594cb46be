/*
 * Compares the results of the dao helpers and tables with literal values. The first tests cover
 * the account name and the bucket split, the next spot-checks single entries, and the last
 * compares the signed files and both region maps as a whole. A deliberate change to one of those
 * tables therefore needs the same change here.
 */
#include "offline/external/dao/dao.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "re2/re2.h"

namespace dao {
namespace {

TEST(DaoTest, ExternalAccountNameIgnoresEnvironment) {
  // The mixed-case ID shows the lowering, and running the same expectation for three environments
  // shows that the argument has no effect.
  for (const char* env : {"dev", "staging", "prod"}) EXPECT_EQ(ExternalAccountName("AB-12cd", env), "la-ab-12cd");
}

TEST(DaoTest, BucketNameFromPath) {
  struct Case { const char* in; const char* bucket; const char* object; };
  // The rows cover no slash, several slashes, a leading slash and empty input. Only the first
  // slash separates, so "a/b" keeps its own.
  const Case cases[] = {{"my-bucket", "my-bucket", ""}, {"my-bucket/a/b", "my-bucket", "a/b"},
                        {"/x", "", "x"}, {"", "", ""}};
  for (const Case& c : cases) {
    auto [bucket, object] = BucketNameFromPath(c.in);
    // The input is streamed into the message because the loop runs on after a failed row, and the
    // values alone would not tell which row it was.
    EXPECT_EQ(bucket, c.bucket) << c.in;
    EXPECT_EQ(object, c.object) << c.in;
  }
}

TEST(DaoTest, Tables) {
  // An ASSERT rather than an EXPECT, because index 4 below would be out of bounds if the list were
  // shorter.
  ASSERT_EQ(SignedFiles().size(), 5u);
  EXPECT_EQ(CMEKKeyPath(), "/mnt/la_metadata/keys/cmek_pub.pem");
  EXPECT_EQ(CMEKKeySignPath(), "/mnt/la_metadata/keys/signature_cmek");
  EXPECT_EQ(SignedFiles()[4].signature_path, "/opt/la_containers/signature_la_containers");
  EXPECT_TRUE(RE2::PartialMatch("x/projects/p/locations/l/appliances/a", ApplianceResNameRegex()));
  // The last segment may not contain a slash and must reach the end of the text, so the extra "/b"
  // leaves nothing to match.
  EXPECT_FALSE(RE2::PartialMatch("projects/p/locations/l/appliances/a/b", ApplianceResNameRegex()));
  EXPECT_EQ(PredefinedDualRegionToDefaultRegion().at("eur8"), "europe-west3");
  EXPECT_EQ(ThirdPartyVendorToSiteMap().begin()->second, std::vector<std::string>{"INTP"});
}

// Every row of the fixed tables, in order where the table has one.
TEST(DaoTest, EveryRowOfTheTables) {
  const std::vector<std::vector<std::string>> files = {
      {"LA binary", "/opt/la/la", "/opt/la/signature_la"},
      {"CMEK key", "/mnt/la_metadata/keys/cmek_pub.pem", "/mnt/la_metadata/keys/signature_cmek"},
      {"BOM Measurements", "/mnt/la_metadata/bom/bom.json", "/mnt/la_metadata/bom/signature_bom"},
      {"Reboot Service", "/opt/reboot_service/reboot_service", "/opt/reboot_service/reboot_service_signature"},
      {"LA containers", "/opt/la_containers/la_containers", "/opt/la_containers/signature_la_containers"},
  };
  std::vector<std::vector<std::string>> got;
  // SignedFile has no equality operator, so each row is flattened to three strings. Comparing the
  // vectors then checks the values, the number of rows and their order.
  for (const SignedFile& f : SignedFiles()) got.push_back({f.name, f.file_path, f.signature_path});
  EXPECT_EQ(got, files);
  // Comparing whole maps also catches an added or missing key, which a lookup with at() would not.
  // The order written here is irrelevant, since std::map sorts its keys.
  EXPECT_EQ(MultiRegionToDefaultRegion(),
            (std::map<std::string, std::string>{{"us", "us-central1"}, {"eu", "europe-west1"}, {"asia", "asia-east1"}}));
  EXPECT_EQ(PredefinedDualRegionToDefaultRegion(),
            (std::map<std::string, std::string>{{"asia1", "asia-northeast1"},
                                                {"eur4", "europe-north1"},
                                                {"eur5", "europe-west1"},
                                                {"eur7", "europe-west2"},
                                                {"eur8", "europe-west3"},
                                                {"nam4", "us-central1"}}));
  ASSERT_EQ(ThirdPartyVendorToSiteMap().size(), 1u);
  // Anchored at the end only: text before "projects/" is allowed, a part after
  // the appliance ID is not, and every segment needs at least one character.
  struct Case { const char* name; bool match; };
  const Case names[] = {{"projects/p/locations/l/appliances/a", true},
                        {"x/projects/p/locations/l/appliances/a", true},
                        {"projects/p/locations//appliances/a", false},
                        {"projects/p/locations/l/appliances/", false},
                        {"projects/p/locations/l/appliance/a", false},
                        {"projects/p/locations/l/appliances/a/b", false}};
  // PartialMatch lets the match begin anywhere in the text. A full match would refuse the row that
  // starts with "x/".
  for (const Case& c : names) EXPECT_EQ(RE2::PartialMatch(c.name, ApplianceResNameRegex()), c.match) << c.name;
}

}  // namespace
}  // namespace dao
