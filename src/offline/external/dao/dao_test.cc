#include "offline/external/dao/dao.h"

#include <gtest/gtest.h>

#include "re2/re2.h"

namespace dao {
namespace {

TEST(DaoTest, ExternalAccountNameIgnoresEnvironment) {
  for (const char* env : {"dev", "staging", "prod"}) EXPECT_EQ(ExternalAccountName("AB-12cd", env), "la-ab-12cd");
}

TEST(DaoTest, BucketNameFromPath) {
  struct Case { const char* in; const char* bucket; const char* object; };
  const Case cases[] = {{"my-bucket", "my-bucket", ""}, {"my-bucket/a/b", "my-bucket", "a/b"},
                        {"/x", "", "x"}, {"", "", ""}};
  for (const Case& c : cases) {
    auto [bucket, object] = BucketNameFromPath(c.in);
    EXPECT_EQ(bucket, c.bucket) << c.in;
    EXPECT_EQ(object, c.object) << c.in;
  }
}

TEST(DaoTest, Tables) {
  ASSERT_EQ(SignedFiles().size(), 5u);
  EXPECT_EQ(CMEKKeyPath(), "/mnt/la_metadata/keys/cmek_pub.pem");
  EXPECT_EQ(CMEKKeySignPath(), "/mnt/la_metadata/keys/signature_cmek");
  EXPECT_EQ(SignedFiles()[4].signature_path, "/opt/la_containers/signature_la_containers");
  EXPECT_TRUE(RE2::PartialMatch("x/projects/p/locations/l/appliances/a", ApplianceResNameRegex()));
  EXPECT_FALSE(RE2::PartialMatch("projects/p/locations/l/appliances/a/b", ApplianceResNameRegex()));
  EXPECT_EQ(PredefinedDualRegionToDefaultRegion().at("eur8"), "europe-west3");
  EXPECT_EQ(ThirdPartyVendorToSiteMap().begin()->second, std::vector<std::string>{"INTP"});
}

}  // namespace
}  // namespace dao
