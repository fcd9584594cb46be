// The permission step against the cloud stand-in with a fake clock: retry
// budgets of the bucket and project grants and the full error texts.
#include "offline/customer_onboard/prendix/setup/steps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "offline/customer_onboard/prendix/e2e/step_fixture.h"
#include "offline/external/base/log/log.h"

namespace prendix {
namespace {

using std::chrono::seconds;

constexpr char kAppliance[] = "la-s1@rezeza-appliance-taviko.iam.velmorserviceaccount.com";

class GrantStepTest : public e2e::StepTest {
 protected:
  void SetUp() override {
    e2e::StepTest::SetUp();
    flags_.SessionID = "S1";
    flags_.ApplianceType = perm::Appliance(perm::kDisabled);
    flags_.UseVMEK = true;
    flags_.TenantRVXPP4SA = e2e::kTenantAgent;
    res_.Bucket = e2e::kExistingBucket;
    // The setup command's log would otherwise share standard output with the
    // progress lines under test.
    // One file per test process: ctest runs them side by side.
    log_path_ = testing::TempDir() + "/steps_test-prendix-" + std::to_string(getpid()) + ".log";
    auto closer = extlog::OutputToFile(log_path_);
    ASSERT_TRUE(closer.ok());
    close_log_ = *closer;
  }
  void TearDown() override {
    if (close_log_) close_log_();
    std::remove(log_path_.c_str());
  }
  core::Error Grant() {
    return GrantPermissions(ctx_, flags_, client_, res_, e2e::kProject, "rezeza-appliance-taviko", "prod");
  }

  perm::Flags flags_;
  perm::Resources res_;
  std::string log_path_;
  extlog::Closer close_log_;
};

TEST_F(GrantStepTest, BucketWriteThatAlwaysFailsMakesFiveAttempts) {
  world_.SetFaults(nlohmann::json::parse(
      R"([{"service": "storage", "method": "PUT", "status": 503, "message": "try later"}])"));
  testing::internal::CaptureStdout();
  core::Error err = Grant();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) {
    want.push_back("storage GET /storage/v1/b/landing-bucket/iam");
    want.push_back("storage PUT /storage/v1/b/landing-bucket/iam");
  }
  EXPECT_EQ(world_.RequestLines(), want);
  const std::string prefix =
      std::string("granting permission on bucket: add bucket IAM failed for bucket \"landing-bucket\", grant role "
                  "\"roles/storage.admin\" to service account \"") +
      kAppliance +
      "\": failed to update IAM policy for bucket \"landing-bucket\" after retrying 5 times with error retry budget "
      "exhausted (5 attempts): attempt 5 of 5, bucket \"landing-bucket\" set policy: ";
  EXPECT_TRUE(err.Message().starts_with(prefix)) << err.Message();
  EXPECT_NE(err.Message().find("try later"), std::string::npos) << err.Message();
  EXPECT_EQ(out, "");
  const std::vector<core::Duration> waits = clock_.waits();
  ASSERT_EQ(waits.size(), 4u);
  for (core::Duration w : waits) {
    EXPECT_GE(w, seconds(1));
    EXPECT_LE(w, seconds(5) * 1.4);
  }
}

TEST_F(GrantStepTest, BucketWriteRecoversAfterThreeFailures) {
  world_.SetFaults(nlohmann::json::parse(R"([{"service": "storage", "method": "PUT", "status": 503, "times": 3}])"));
  testing::internal::CaptureStdout();
  core::Error err = Grant();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(world_.RequestLines().size(), 2u * 4 + 2);
  EXPECT_EQ(out, std::string("\nAdded \"serviceAccount:") + kAppliance +
                     "\" with role \"roles/storage.admin\" to bucket \"landing-bucket\"" +
                     "\nAdded \"serviceAccount:" + e2e::kTenantAgent +
                     "\" with role \"roles/storage.admin\" to bucket \"landing-bucket\"");
}

TEST_F(GrantStepTest, ProjectWriteThatAlwaysFailsMakesFiveAttempts) {
  flags_.ApplianceType = perm::Appliance(perm::kEnabled);
  res_.ServiceAccount = "la-s1@cust-proj.iam.velmorserviceaccount.com";
  res_.RVXPP4SA = e2e::kServiceAgent;
  world_.SetFaults(nlohmann::json::parse(
      R"([{"service": "resourcemanager", "path": "*:setIamPolicy", "status": 409, "message": "busy"}])"));
  testing::internal::CaptureStdout();
  core::Error err = Grant();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  const std::vector<std::string> lines = world_.RequestLines();
  ASSERT_EQ(lines.size(), 8u + 10u);
  for (size_t i = 8; i < lines.size(); i += 2) {
    EXPECT_EQ(lines[i], "resourcemanager POST /v1/projects/cust-proj:getIamPolicy");
    EXPECT_EQ(lines[i + 1], "resourcemanager POST /v1/projects/cust-proj:setIamPolicy");
  }
  const std::string prefix = std::string("granting ") + e2e::kServiceAgent +
                             " permission on project: setting IAM policy for project \"cust-proj\" after retrying 5 "
                             "times: retry budget exhausted (5 attempts): setting IAM policy for project "
                             "\"cust-proj\": ";
  EXPECT_TRUE(err.Message().starts_with(prefix)) << err.Message();
  EXPECT_TRUE(err.Message().ends_with(" (attempt #5/5)")) << err.Message();
  EXPECT_EQ(clock_.waits().size(), 4u);
}

TEST_F(GrantStepTest, BucketNameWithPathChangesTheBucketOnly) {
  res_.Bucket = std::string(e2e::kExistingBucket) + "/some/prefix";
  world_.SetFaults(nlohmann::json::parse(R"([{"service": "storage", "method": "PUT", "status": 400, "message": "bad"}])"));
  core::Error err = Grant();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with(
      "granting permission on bucket: add bucket IAM failed for bucket \"landing-bucket/some/prefix\", "))
      << err.Message();
  EXPECT_EQ(world_.RequestLines().front(), "storage GET /storage/v1/b/landing-bucket/iam");
}

}  // namespace
}  // namespace prendix
