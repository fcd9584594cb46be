// One order run again and again, as a user does after a failed run or to
// check the setup: every rerun adopts what the runs before it made, says so,
// and leaves the project's policy as the first run made it; a new bucket name
// another project holds stops the run with what to do; and an export order
// that names its transfer account needs no flag for it.
#include <algorithm>

#include "offline/customer_onboard/prendix/e2e/run_fixture.h"

namespace e2e {
namespace {

constexpr char kRerunBucket[] = "my-landing-bucket";

std::string AccountInProject(const std::string& id) { return id + "@cust-proj." + std::string(kDomain); }

// The resource step's progress lines: those after the API step's line and
// before the first grant's (or the error's) line, a grant made or found.
std::vector<std::string> ResourceStepLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = out.find('\n', 1);
  while (at != std::string::npos) {
    const size_t next = out.find('\n', at + 1);
    std::string line = out.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (line.empty() || line.starts_with("Added ") || line.find("\" already has role") != std::string::npos ||
        line.starts_with("Error: ")) {
      break;
    }
    lines.push_back(std::move(line));
    at = next;
  }
  return lines;
}

// One line per binding of the policy: the role, then its members.
std::vector<std::string> BindingLines(const standin::Policy& p) {
  std::vector<std::string> lines;
  for (const standin::Binding& b : p.bindings) {
    std::string line = b.role + ":";
    for (const std::string& m : b.members) line += " " + m;
    lines.push_back(line);
  }
  return lines;
}

class RerunTest : public RunTest {
 protected:
  std::vector<std::string> ProjectBindings() {
    std::vector<std::string> lines;
    world().Inspect([&](const standin::State& s) { lines = BindingLines(s.projects.at(kProject).policy); });
    return lines;
  }
  int CountRecord(const std::string& record) {
    const std::vector<std::string> log = LogLines();
    return static_cast<int>(
        std::count_if(log.begin(), log.end(), [&](const std::string& l) { return LineText(l) == record; }));
  }
};

// The README's order by session ID (a new bucket and a new key), and a
// Rudire order's two accounts, each run three times. The first run makes and
// announces everything; each rerun adopts the bucket, the key and the
// accounts, announces them as used and records so, grants nothing new, and
// saves the same summary. The storage-transfer service agent is fetched, not
// made, and is announced alike every time.
TEST_F(RerunTest, EachRerunAdoptsWhatTheFirstMadeAndLeavesTheProjectPolicy) {
  const std::string agent = kServiceAgent;
  struct Row {
    const char* session;
    std::vector<std::string> args;
    std::string bucket;
    std::vector<std::string> made;       // the first run's resource lines
    std::vector<std::string> adopted;    // each rerun's
    std::vector<std::string> records;    // INFO records each rerun adds, once each
    std::vector<std::string> project;    // the project policy's bindings after every run
  };
  const std::string key = "projects/cust-proj/locations/global/keyRings/LA-RERUN1-ring/cryptoKeys/LA-RERUN1-key";
  const std::string online1 = AccountInProject("la-rerun1");
  const std::string online2 = AccountInProject("la-rerun2");
  const std::string registration = AccountInProject("vke-register-sa");
  const std::string owner = "roles/owner: " + Member(kDeployer);
  // The resource lines: those before the service agent's, its two, those after.
  auto lines = [&](std::initializer_list<std::string> before, std::initializer_list<std::string> after) {
    std::vector<std::string> all(before);
    all.push_back("Created RVXP P4SA: \"" + agent + "\" in project \"cust-proj\"");
    all.push_back("Created RVXP P4SA \"" + agent + "\" for online transfer");
    all.insert(all.end(), after);
    return all;
  };
  const Row rows[] = {
      {"RERUN1",
       {"--session_id=RERUN1", "--appliance_type=online", std::string("--create_bucket_name=") + kRerunBucket,
        "--create_bucket_loc=US", "--create_new_cmek", "--create_kms_loc=global",
        std::string("--tenant_rvxp_p4sa=") + kTenantAgent},
       kRerunBucket,
       lines({"Created bucket \"my-landing-bucket\" in \"US\"", "Created new key \"" + key + "\"",
              "Created service account \"" + online1 + "\" for online transfer"},
             {}),
       lines({"Using existing bucket \"my-landing-bucket\"", "Using existing key \"" + key + "\"",
              "Using existing service account \"" + online1 + "\" for online transfer"},
             {}),
       {"INFO Using existing bucket ### bucket name=my-landing-bucket",
        "INFO Using existing key ### keyPath=" + key + ", versionPath=" + key + "/cryptoKeyVersions/1",
        "INFO Using existing service account ### email=" + online1},
       {owner, "roles/pubsub.editor: " + Member(agent) + " " + Member(online1),
        "roles/logging.logWriter: " + Member(online1), "roles/storagetransfer.admin: " + Member(online1),
        "roles/monitoring.metricWriter: " + Member(online1)}},
      {"RERUN2",
       {"--session_id=RERUN2", "--appliance_type=edge", "--use_vmek", "--create_bucket_name=rerun-edge-bucket"},
       "rerun-edge-bucket",
       lines({"Created bucket \"rerun-edge-bucket\" in \"US\"",
              "Created service account \"" + online2 + "\" for online transfer"},
             {"Created service account \"" + registration + "\" for Corvane cluster registration"}),
       lines({"Using existing bucket \"rerun-edge-bucket\"",
              "Using existing service account \"" + online2 + "\" for online transfer"},
             {"Using existing service account \"" + registration + "\" for Corvane cluster registration"}),
       {"INFO Using existing bucket ### bucket name=rerun-edge-bucket",
        "INFO Using existing service account ### email=" + online2,
        "INFO Using existing service account ### email=" + registration},
       {owner, "roles/pubsub.editor: " + Member(agent) + " " + Member(online2),
        "roles/storagetransfer.admin: " + Member(online2), "roles/monitoring.metricWriter: " + Member(online2),
        "roles/vkehub.connect: " + Member(online2), "roles/logging.logWriter: " + Member(online2),
        "roles/monitoring.dashboardEditor: " + Member(online2),
        "roles/opsconfigmonitoring.resourceMetadata.writer: " + Member(online2),
        "roles/tarnwell.resourceMetadata.writer: " + Member(online2),
        "roles/storagetransfer.transferAgent: " + Member(online2), "roles/compute.viewer: " + Member(online2),
        "roles/vkehub.admin: " + Member(registration)}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.session);
    world().Reset();
    std::string first_summary;
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE(run);
      std::vector<int> records_before;
      for (const std::string& record : r.records) records_before.push_back(CountRecord(record));
      world().MarkRequests();
      const RunResult result = RunFlags(r.args);
      ASSERT_EQ(result.status, 0) << result.out << result.err;
      EXPECT_EQ(ResourceStepLines(result.out), run == 1 ? r.made : r.adopted) << result.out;
      for (size_t i = 0; i < r.records.size(); ++i) {
        EXPECT_EQ(CountRecord(r.records[i]), records_before[i] + (run == 1 ? 0 : 1)) << r.records[i];
      }
      EXPECT_EQ(ProjectBindings(), r.project);
      const std::string summary = HomeFile(std::string(r.session) + "-output.txt");
      if (run == 1) first_summary = summary;
      EXPECT_EQ(summary, first_summary);
      const std::vector<nlohmann::json> requests = world().Requests();
      // Every grant of a rerun is found made: no policy is written, and each
      // says its roles are held.
      const auto policy_writes = std::count_if(requests.begin(), requests.end(), [](const nlohmann::json& q) {
        const std::string method = q["method"], path = q["path"];
        return method == "SetIamPolicy" || (method == "PUT" && path.ends_with("/iam")) ||
               path.ends_with(":setIamPolicy");
      });
      EXPECT_EQ(policy_writes == 0, run > 1) << policy_writes;
      EXPECT_EQ(result.out.find("\nAdded ") == std::string::npos, run > 1) << result.out;
      // A rerun's refused create is followed by the one read that finds the
      // bucket among the project's own.
      auto create = std::find_if(requests.begin(), requests.end(), [](const nlohmann::json& q) {
        return q["service"] == "storage" && q["method"] == "POST";
      });
      ASSERT_NE(create, requests.end());
      EXPECT_EQ((*create)["status"], run == 1 ? 200 : 409);
      if (run > 1) {
        ASSERT_NE(create + 1, requests.end());
        const nlohmann::json& read = *(create + 1);
        EXPECT_EQ(read["method"], "GET");
        EXPECT_EQ(read["path"], "/storage/v1/b");
        EXPECT_EQ(read["query"], (nlohmann::json{{"project", kProject}, {"prefix", r.bucket}}));
      }
    }
  }
}

// A new bucket name that another project holds stops the run with an error
// that says the name is taken and what to do, also when the customer's
// project holds a bucket whose name begins with it. The checks before the
// first write find it by reads alone; a name taken after those reads (here
// the check's read of the bucket answers that there is none) is refused by
// the bucket step once its create is refused. Either way nothing is written
// and no summary is left.
TEST_F(RerunTest, ABucketNameAnotherProjectHoldsStopsTheRun) {
  struct Row {
    const char* name;
    std::vector<std::string> own;  // buckets the customer's project holds
  };
  const Row rows[] = {{"taken", {}}, {"taken beside a longer name of the project's", {"my-landing-bucket-2"}}};
  const std::string taken =
      "the bucket name \"my-landing-bucket\" is taken by another project; choose another name\n";
  const std::string read = std::string("storage GET /storage/v1/b/") + kRerunBucket;
  const std::string list = "storage GET /storage/v1/b";
  struct When {
    const char* name;
    const char* faults;
    std::string out;
    std::vector<std::string> requests;
  };
  const When whens[] = {
      {"found by the checks", "[]", "\nError: " + taken, {read, list}},
      {"taken after the checks",
       R"([{"service": "storage", "method": "GET", "path": "/storage/v1/b/my-landing-bucket", "status": 404,
            "times": 1}])",
       "\nNo APIs need to be enabled in project \"cust-proj\"\nError: creating bucket create "
       "bucket(\"my-landing-bucket\") at location \"US\": " + taken,
       {read, "storage POST /storage/v1/b", list}},
  };
  for (const Row& r : rows) {
    for (const When& w : whens) {
      SCOPED_TRACE(std::string(r.name) + ", " + w.name);
      world().Reset([&](standin::State& s) {
        s.projects["other-proj"].id = "other-proj";
        s.buckets[kRerunBucket] = standin::Bucket{kRerunBucket, "other-proj", "US", "STANDARD",
                                                standin::DefaultBucketPolicy("other-proj")};
        for (const std::string& name : r.own) {
          s.buckets[name] = standin::Bucket{name, kProject, "US", "STANDARD", standin::DefaultBucketPolicy(kProject)};
        }
      });
      world().SetFaults(nlohmann::json::parse(w.faults));
      const RunResult result = RunFlags({"--session_id=TAKEN1", "--appliance_type=offline", "--use_vmek",
                                         std::string("--create_bucket_name=") + kRerunBucket,
                                         std::string("--tenant_rvxp_p4sa=") + kTenantAgent});
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, w.out);
      EXPECT_EQ(world().RequestLines(), w.requests);
      // The listing asks for the project's buckets that begin with the name.
      const std::vector<nlohmann::json> requests = world().Requests();
      ASSERT_FALSE(requests.empty());
      EXPECT_EQ(requests.back()["query"], (nlohmann::json{{"project", kProject}, {"prefix", kRerunBucket}}));
      EXPECT_FALSE(HomeFileExists("TAKEN1-output.txt"));
    }
  }
}

// An export order that names its transfer account in its export feature,
// run without --tenant_rvxp_p4sa: the account gets its bucket role, and a
// rerun changes no policy.
TEST_F(RerunTest, ExportOrderNamingItsTransferAccountNeedsNoFlag) {
  const std::string name = "projects/cust-proj/locations/us-central1/appliances/exp2";
  world().Reset([&](standin::State& s) {
    SeedDecryptKey(s, "projects/cust-proj/locations/global/keyRings/ring1", kKey, {{"3", true}});
    s.appliances[name] = {{"name", name},
                          {"sessionId", "EXP2"},
                          {"onlineEnabled", false},
                          {"customerManagedKey", kVersion},
                          {"offlineExportFeature",
                           {{"source", {{{"bucket", kExistingBucket}}}}, {"stsAccount", kTenantAgent}}}};
  });
  const std::string appliance = "serviceAccount:la-exp2@rezeza-appliance-taviko." + std::string(kDomain);
  const std::string progress =
      "\nNo APIs need to be enabled in project \"cust-proj\""
      "\nAdded \"" + appliance + "\" with roles [roles/cloudkms.publicKeyViewer] for " + kKey +
      "\nAdded \"" + appliance + "\" with role \"roles/storage.admin\" to bucket \"landing-bucket\""
      "\nAdded \"" + Member(kTenantAgent) + "\" with role \"roles/storage.admin\" to bucket \"landing-bucket\"";
  const std::string rerun_progress =
      "\nNo APIs need to be enabled in project \"cust-proj\""
      "\n\"" + appliance + "\" already has roles [roles/cloudkms.publicKeyViewer] for " + kKey +
      "\n\"" + appliance + "\" already has role \"roles/storage.admin\" on bucket \"landing-bucket\""
      "\n\"" + Member(kTenantAgent) + "\" already has role \"roles/storage.admin\" on bucket \"landing-bucket\"";
  std::vector<std::string> bucket_after_first;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const RunResult result = RunFlags({"--appliance_name=" + name});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(result.out.starts_with((run == 1 ? progress : rerun_progress) + "\n\nCloud Setup is complete."))
        << result.out;
    world().Inspect([&](const standin::State& s) {
      const standin::Policy& bucket = s.buckets.at(kExistingBucket).policy;
      EXPECT_TRUE(bucket.Binds(Member(kTenantAgent), {"roles/storage.admin"}));
      if (run == 1) bucket_after_first = BindingLines(bucket);
      EXPECT_EQ(BindingLines(bucket), bucket_after_first);
    });
  }
}

}  // namespace
}  // namespace e2e
