// The fixture of the in-process tests of the setup steps: a fake clock (so
// retry waits never sleep), the stand-in reset to its seed state, and the
// run's clients pointed at it.
#pragma once

#include <gtest/gtest.h>

#include "core/fake_clock.h"
#include "offline/customer_onboard/prendix/e2e/standin_world.h"

namespace e2e {

// The settings of an offline Rezeza appliance with the provider's key, the
// existing bucket and the tenant's transfer account, for `session`: nothing
// for the steps to make, and only the bucket for the checks to read.
inline perm::Flags OfflineWithProviderKey(const std::string& session) {
  perm::Flags f;
  f.SessionID = session;
  f.ApplianceType = perm::Appliance(perm::kDisabled);
  f.ExistingBucketName = kExistingBucket;
  f.UseVMEK = true;
  f.TenantRVXPP4SA = kTenantAgent;
  return f;
}

class StepTest : public testing::Test {
 protected:
  void SetUp() override {
    world_.Reset();
    client_ = world_.Clients(ctx_);
  }

  core::FakeClock clock_;
  StandinWorld& world_ = StandinWorld::Get();
  core::Context ctx_ = core::Context::Background();
  perm::Client client_;
};

}  // namespace e2e
