#include "offline/customer_onboard/prendix/output/output.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace output {
namespace {

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

perm::Resources WithKey() {
  perm::Resources r;
  r.Bucket = "bkt";
  r.Key = perm::Key{"projects/p/locations/global/keyRings/r/cryptoKeys/k",
                    "projects/p/locations/global/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1"};
  r.ServiceAccount = "sa@p.iam.example";
  r.RVXPP4SA = "agent@sts.example";
  r.CorvaneRegistrationSA = "reg@p.iam.example";
  return r;
}

TEST(FormatOutputTest, RezezaOnlineWholeText) {
  perm::Flags f;
  f.SessionID = "S1";
  f.ApplianceType = perm::Appliance(perm::kEnabled);
  f.ObjectPrefix = "pre/";
  auto text = FormatOutput(f, WithKey(), "proj");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "\n\nCloud Setup is complete.\n\nNext Steps..\n\n"
            "Please complete the form received in the email titled \"Velmor Rezeza Appliance Access Credentials\" "
            "sent by the Rezeza Appliance Team with the following information:\n\n"
            "Session ID:\nS1\n\nVelmor Cloud Platform Project ID:\nproj\n\n"
            "Encryption:\nCustomer-managed encryption key (CMEK)\n\nVelmor Cloud Platform KMS Key Resource Name:\n"
            "projects/p/locations/global/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1\n\n"
            "Velmor Cloud Storage Destination Bucket Name:\nbkt\n\n"
            "Velmor Cloud Storage Destination Object Bucket Prefix (optional):\npre/\n\n"
            "Online Transfer Service Account Name:\nsa@p.iam.example\n\n"
            "Online Transfer P4SA Name:\nagent@sts.example\n");
}

TEST(FormatOutputTest, RudireWithProviderKey) {
  perm::Flags f;
  f.SessionID = "S2";
  f.ApplianceType = perm::Appliance(perm::kRudire);
  f.UseVMEK = true;
  auto text = FormatOutput(f, WithKey(), "proj");
  ASSERT_TRUE(text.ok());
  auto lines = Split(*text);
  ASSERT_GE(lines.size(), 28u);
  EXPECT_EQ(lines[6], "Please complete the form received in the email titled \"Prepare Permissions and Access for "
                      "Velmor Rudire Appliance\" sent by the Velmor Tessaly team with the following information.");
  EXPECT_EQ(lines[14], "Encryption:");
  EXPECT_EQ(lines[15], "Velmor-managed encryption key");
  EXPECT_EQ(lines[16], "\t");
  EXPECT_EQ(lines[17], "");
  EXPECT_EQ(lines[18], "Velmor Cloud Storage Destination Bucket Name:");
  EXPECT_TRUE(text->ends_with("Corvane Cluster Registration Service Account:\nreg@p.iam.example\n"));
}

TEST(FormatOutputTest, RezezaVariants) {
  struct Case {
    const char* name;
    std::string_view type;
    bool export_session;
    const char* must_contain;
    const char* must_end;
  };
  const Case cases[] = {
      {"offline import", perm::kDisabled, false, "cryptoKeyVersions/1\n\nVelmor Cloud Storage Destination Bucket Name:\n",
       "Destination Object Bucket Prefix (optional):\n\n"},
      {"export", perm::kDisabled, true, "Velmor Cloud Storage Source Bucket Name:\nbkt\n",
       "Velmor Cloud Storage Source Object Bucket Prefix (optional):\n\n"},
      {"no type", "", false, "Destination Bucket Name:", "Prefix (optional):\n\n"},
  };
  for (const Case& c : cases) {
    perm::Flags f;
    f.ApplianceType = perm::Appliance(c.type);
    f.ExportSession = c.export_session;
    auto text = FormatOutput(f, WithKey(), "proj");
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find(c.must_contain), std::string::npos) << c.name;
    EXPECT_TRUE(text->ends_with(c.must_end)) << c.name << ":\n" << *text;
    EXPECT_EQ(text->find("Online Transfer"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace output
