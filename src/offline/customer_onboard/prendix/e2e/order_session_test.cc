// A session ID read from an appliance order passes the same checks as one
// given by flag: it names the summary file, so it cannot lead out of HOME.
#include <string>
#include <vector>

#include "core/format.h"
#include "offline/customer_onboard/prendix/e2e/run_fixture.h"

namespace e2e {
namespace {

class OrderSessionTest : public RunTest {};

TEST_F(OrderSessionTest, SessionIdFromTheOrderIsCheckedBeforeAnyStep) {
  const std::string name = "projects/cust-proj/locations/us-central1/appliances/app1";
  for (const char* session : {"../outside", "a/b"}) {
    SCOPED_TRACE(session);
    world().Reset([&](standin::State& s) {
      s.appliances[name] = {{"name", name},
                            {"sessionId", session},
                            {"onlineEnabled", false},
                            {"offlineImportFeature", {{"destination", {{"outputBucket", kExistingBucket}}}}}};
    });
    const RunResult r = RunFlags({"--appliance_name=" + name, "--use_vmek",
                                  std::string("--tenant_rvxp_p4sa=") + kTenantAgent});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(core::Sprintf("\nError: invalid session ID %q: it names the summary file", session)),
              std::string::npos)
        << r.out;
    // The order was read; nothing was asked of the cloud after it.
    EXPECT_EQ(world().RequestLines(), std::vector<std::string>{"appliance GET /v1alpha1/" + name});
  }
}

}  // namespace
}  // namespace e2e
