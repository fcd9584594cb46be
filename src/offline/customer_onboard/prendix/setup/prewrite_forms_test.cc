// The forms checked before the first write, whichever way the settings were
// filled: a refused form sends nothing; a good one goes on to the reads.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "offline/customer_onboard/prendix/e2e/step_fixture.h"
#include "offline/customer_onboard/prendix/setup/prewrite_checks.h"

namespace prendix {
namespace {

using PrewriteFormsTest = e2e::StepTest;

// Runs each form under both values of SettingsFrom and expects the same outcome, since these
// messages do not depend on how a setting was given.
TEST_F(PrewriteFormsTest, RefusedFormsSendNothing) {
  struct Case {
    const char* name;
    std::function<void(perm::Flags&)> set;
    // Only the start of the message is compared, so the explanation after it can be reworded
    // without touching these cases.
    std::string error_start;  // "" for accepted
    std::vector<std::string> requests;
  };
  // Clears the existing bucket so that the new one is the bucket in use. The pointers are captured
  // by value and refer to string literals, which outlive the cases.
  auto new_bucket = [](const char* name, const char* location) {
    return [=](perm::Flags& f) {
      f.ExistingBucketName.clear();
      f.CreateBucketName = name;
      f.CreateBucketLoc = location;
    };
  };
  // "la-sess_01" is short enough and fails on its underscore, while 30 characters plus "la-" make
  // 33 and fail on length.
  const Case cases[] = {
      {"offline run with an underscore in the session ID", [](perm::Flags& f) { f.SessionID = "sess_01"; },
       "invalid session ID \"sess_01\": the ID \"la-sess_01\" of the appliance service account", {}},
      {"offline run with a 30-character session ID", [](perm::Flags& f) { f.SessionID = std::string(30, 'S'); },
       "invalid session ID \"" + std::string(30, 'S') + "\"", {}},
      {"new bucket name in capitals", new_bucket("Landing-Bucket", "US"),
       "invalid new bucket name \"Landing-Bucket\": ", {}},
      {"new bucket location with a slash", new_bucket("new-landing", "us-east1/x"),
       "invalid new bucket location \"us-east1/x\": ", {}},
      {"new key location with a slash",
       [](perm::Flags& f) {
         f.UseVMEK = false;
         f.CreateNewKey = true;
         f.CreateKMSLoc = "us-east1/x";
       },
       "invalid new key location \"us-east1/x\": ", {}},
      {"good forms go on to the reads", new_bucket("new-landing", "us-east1"), "",
       {"storage GET /storage/v1/b/new-landing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    perm::Flags f;
    f.SessionID = "FORM-SESSION1";
    f.ApplianceType = perm::Appliance(perm::kDisabled);
    f.ExistingBucketName = e2e::kExistingBucket;
    f.UseVMEK = true;
    f.TenantRVXPP4SA = e2e::kTenantAgent;
    c.set(f);
    for (SettingsFrom from : {SettingsFrom::kFlags, SettingsFrom::kDialogue}) {
      // Marked inside the inner loop, or the second pass of the accepted form would also count the
      // first pass's bucket read.
      world_.MarkRequests();
      const core::Error err =
          CheckBeforeFirstWrite(ctx_, f, false, client_, RunPlace{e2e::kProject, "rezeza-appliance-taviko", "prod"}, from);
      const std::string got = err ? err.Message() : "";
      // An accepted form needs its own test for equality: every string starts with the empty
      // string, so starts_with would let any error through.
      if (c.error_start.empty()) {
        EXPECT_EQ(got, "");
      } else {
        EXPECT_TRUE(got.starts_with(c.error_start)) << "got: " << got;
      }
      EXPECT_EQ(world_.RequestLines(), c.requests);
    }
  }
}

}  // namespace
}  // namespace prendix
