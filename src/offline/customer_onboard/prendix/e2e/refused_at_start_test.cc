// Runs whose command line or velctl answer is refused before any request: a
// default project that is no project ID, a type word beside an order, an
// appliance-account project that is no project ID. Each command line would otherwise set up (or start to).
#include "offline/customer_onboard/prendix/e2e/run_fixture.h"

namespace e2e {
namespace {

// Runs a table of bad command lines through RunFlags and checks for each that the program exits
// with 1, prints nothing but the expected error, and sends no request. The state is seeded once
// and shared by the rows, which works because a refused run leaves it as it was.
constexpr char kStartOrder[] = "projects/cust-proj/locations/us-central1/appliances/start1";

TEST_F(RunTest, RefusedBeforeAnyRequest) {
  // The order named in the second row exists here, so that row can't be refused for naming an
  // order that is missing.
  world().Reset([](standin::State& s) {
    s.appliances[kStartOrder] = {{"name", kStartOrder},
                            {"sessionId", "START1"},
                            {"onlineEnabled", false},
                            {"offlineImportFeature", {{"destination", {{"outputBucket", kExistingBucket}}}}}};
  });
  const std::string tenant = std::string("--tenant_rvxp_p4sa=") + kTenantAgent;
  const std::vector<std::string> offline = {"--session_id=START2", "--appliance_type=offline", "--use_vmek",
                                            std::string("--existing_bucket_name=") + kExistingBucket, tenant};
  // Appends to a copy, so the offline list stays the same for every row that uses it.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = offline;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error;
  };
  // The doubled backslash puts a backslash and an n into the variable, not a line break.
  // "Bad_Project" has 11 characters, within 6 to 30, so its capitals and underscore are what break
  // the rule.
  const Case cases[] = {
      {"default project printed as a placeholder", offline, {"VELCTL_CONFIG_OUTPUT=(unset)\\n"},
       "velctl's default project \"(unset)\" is not a project ID (6 to 30 characters: lower-case letters, digits or "
       "\"-\", a letter first and no \"-\" last; or DOMAIN:ID, the domain of lower-case letters, digits, \"-\" or "
       "\".\"): use command 'velctl config set project [PROJECT_ID]' on cloud shell to set the project ID before "
       "re-running this program"},
      {"type word beside an order", {"--appliance_name=" + std::string(kStartOrder), "--appliance_type=bogus", tenant},
       {}, "invalid appliance_type. Possible values: online, offline, edge"},
      {"appliance-account project that is no project ID", with({"--sa_project=Bad_Project"}), {},
       "invalid --sa_project \"Bad_Project\": the project of the appliance service account must be a project ID (6 "
       "to 30 characters: lower-case letters, digits or \"-\", a letter first and no \"-\" last; or DOMAIN:ID, the "
       "domain of lower-case letters, digits, \"-\" or \".\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world().MarkRequests();
    const RunResult r = RunFlags(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    // The whole output is compared, so a progress line printed ahead of the error fails the row
    // too.
    EXPECT_EQ(r.out, "\nError: " + c.error + "\n");
    EXPECT_EQ(world().RequestLines(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace e2e
