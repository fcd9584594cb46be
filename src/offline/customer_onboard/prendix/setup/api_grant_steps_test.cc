// The API step and the grant step in process against the cloud stand-in, one
// table each over the appliance types, key choices and directions: the
// requests in order, standard output whole, the log records, and for the
// grants the roles each account holds afterwards; and a table over the grant
// step's failures, each ending it with its own text and nothing granted after.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include "offline/customer_onboard/prendix/e2e/step_fixture.h"
#include "offline/customer_onboard/prendix/setup/step_capture.h"
#include "offline/customer_onboard/prendix/setup/steps.h"
#include "util/retry/backoff.h"

namespace prendix {
namespace grant_steps {
namespace {

// The accounts the grants are checked against. The appliance account is not part of the resources
// a scenario hands over: the step has to arrive at it from the session ID "S1", lowercased in
// "la-s1", and the appliance project passed to GrantPermissions. The online and registration
// accounts are handed over in Resources.
constexpr char kAppliance[] = "la-s1@rezeza-appliance-taviko.iam.velmorserviceaccount.com";
constexpr char kOnline[] = "la-s1@cust-proj.iam.velmorserviceaccount.com";
constexpr char kRegistration[] = "vke-register-sa@cust-proj.iam.velmorserviceaccount.com";

using Lines = std::vector<std::string>;

// The role lists as the progress lines print them.
const std::string kDecrypting = "roles/cloudkms.publicKeyViewer roles/cloudkms.cryptoKeyDecrypter";
// The first of the two decrypting roles alone; the rows expect it where the appliance account may
// see the key but gets no decrypter role.
const std::string kViewing = "roles/cloudkms.publicKeyViewer";
const std::string kOnlineRoles = "roles/storagetransfer.admin roles/pubsub.editor roles/monitoring.metricWriter";
// Built from kOnlineRoles during start-up, so it must stay below it: objects in one source file
// are initialized in the order they are defined, and the other way round this would read a string
// not yet constructed.
const std::string kRudireRoles =
    kOnlineRoles +
    " roles/vkehub.connect roles/logging.logWriter roles/monitoring.dashboardEditor "
    "roles/opsconfigmonitoring.resourceMetadata.writer roles/tarnwell.resourceMetadata.writer "
    "roles/storagetransfer.transferAgent roles/compute.viewer";

// Joins the parts in the given order and keeps duplicates, which the request lists rely on, since
// the same read and write lines recur there.
Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The APIs asked for, in order: for Rudire the three online ones, then the
// eleven of cluster registration; for the enabled Rezeza kind the online
// ones; for any other type text none, which is said and recorded.
TEST(ApiStepTableTest, EachTypeAsksForItsApisInOrder) {
  // One world serves all rows, so it is reset at the start of each; otherwise the requests of
  // earlier rows would still count in the comparison.
  e2e::StandinWorld& world = e2e::StandinWorld::Get();
  perm::Client client = world.Clients(core::Context::Background());
  const Lines online = {"pubsub", "storagetransfer", "monitoring"};
  const Lines cluster = {"corvane",      "corvanevke", "cloudresourcemanager", "container",
                         "vkeconnect",   "vkehub",     "serviceusage",         "tarnwell",
                         "logging",      "corvaneaudit", "opsconfigmonitoring"};
  struct Row {
    std::string type;
    Lines apis;
  };
  const Row rows[] = {{std::string(perm::kRudire), Concat({online, cluster})},
                      {std::string(perm::kEnabled), online},
                      {std::string(perm::kDisabled), {}},
                      {"rudire appliance", {}},
                      {"", {}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    world.Reset();
    perm::Flags f;
    f.ApplianceType = perm::Appliance(r.type);
    auto [err, c] = Capture([&] { return EnableAPIs(core::Context::Background(), f, client, e2e::kProject); });
    EXPECT_FALSE(err) << err.Message();
    Lines requests;
    // The same services in two notations: standard output puts each name in quotes, the log record
    // does not. For pubsub and storagetransfer, quoted becomes "pubsub.velmorapis.com"
    // "storagetransfer.velmorapis.com" with the quotes, and listed has the two names with one
    // blank between them.
    std::string quoted, listed;
    for (const std::string& api : r.apis) {
      requests.push_back("serviceusage POST /v1/projects/cust-proj/services/" + api + ".velmorapis.com:enable");
      quoted += (quoted.empty() ? "\"" : " \"") + api + ".velmorapis.com\"";
      listed += (listed.empty() ? "" : " ") + api + ".velmorapis.com";
    }
    // Compares the whole list, so an additional, missing or reordered request fails the row; a
    // type without APIs must send no request at all.
    EXPECT_EQ(world.RequestLines(), requests);
    if (r.apis.empty()) {
      EXPECT_EQ(c.out, "\nNo APIs need to be enabled in project \"cust-proj\"");
      EXPECT_EQ(c.records, Lines{"INFO No APIs needed to be enabled ### Project=cust-proj"});
    } else {
      EXPECT_EQ(c.out, "\nEnabled APIs [" + quoted + "] in project \"cust-proj\"");
      EXPECT_EQ(c.records, Lines{"INFO Enabled APIs ### services=[" + listed + "], Project=cust-proj"});
    }
  }
}

// Runs the grant step against a world that holds one seeded key and reads the resulting policies
// back. The world, client, context and clock come from StepTest; Grant runs the step, and Granted
// then looks at the state it left behind.
class GrantTableTest : public e2e::StepTest {
 protected:
  void SetUp() override {
    e2e::StepTest::SetUp();
    // Seeds after the base class has set up the world. Tests that run several rows repeat this
    // reset with the same seed, so that no row starts with the policies of the one before.
    world_.Reset(SeedKey);
  }
  static void SeedKey(standin::State& s) {
    e2e::SeedDecryptKey(s, "projects/cust-proj/locations/global/keyRings/ring1", e2e::kKey, {{"3", true}});
  }
  // Returns the step's error beside the captured output and log records. The project, the
  // appliance project and "prod" are the same for all runs, so the rows differ in flags and
  // resources alone.
  std::pair<core::Error, Captured> Grant(const perm::Flags& f, const perm::Resources& res) {
    return Capture([&] {
      return GrantPermissions(ctx_, f, client_, res, e2e::kProject, "rezeza-appliance-taviko", "prod");
    });
  }
  // The (role, service account) pairs of the key, the bucket and the project
  // that the seed did not hold, sorted: "bucket roles/storage.admin
  // serviceAccount:...".
  Lines Granted() {
    // The set sorts the pairs and merges equal ones, so a role granted twice to one account looks
    // the same as a role granted once. Repeated grants are caught by the request and output
    // comparisons instead.
    std::set<std::string> pairs;
    auto add = [&](const char* resource, const standin::Policy& p) {
      for (const standin::Binding& b : p.bindings) {
        for (const std::string& m : b.members) {
          // Drops owner bindings and members that are not service accounts, which leaves the
          // grants of the step to compare.
          if (b.role != "roles/owner" && m.starts_with("serviceAccount:")) {
            pairs.insert(std::string(resource) + " " + b.role + " " + m);
          }
        }
      }
    };
    world_.Inspect([&](const standin::State& s) {
      // The lookup needs the key to exist even in rows that grant nothing on it, one more reason
      // for every reset to pass SeedKey.
      add("key", s.keys.at(e2e::kKey).policy);
      add("bucket", s.buckets.at(e2e::kExistingBucket).policy);
      add("project", s.projects.at(e2e::kProject).policy);
    });
    return Lines(pairs.begin(), pairs.end());
  }

  // No jitter: every retry wait is exactly the backoff policy's.
  core::Replaceable<uint64_t()>::Scoped no_jitter_ = retry::RandomOp().ScopedReplace([] { return uint64_t{0}; });
};

// Settings and resources of a run of `type`: the record as the resource step
// hands it on (accounts only for the types that have them).
struct Scenario {
  perm::Flags flags;
  perm::Resources res;
};
// Builds a consistent run. With vmek the flag is set and Key stays empty; without it Key holds
// path and version. The tenant's agent is set for every type, although the Rudire rows expect no
// grant for it, so those rows also show that the step leaves it out.
Scenario ScenarioOf(std::string_view type, bool vmek, bool export_session) {
  Scenario r;
  r.flags.SessionID = "S1";
  r.flags.ApplianceType = perm::Appliance(type);
  r.flags.UseVMEK = vmek;
  r.flags.ExportSession = export_session;
  r.flags.TenantRVXPP4SA = e2e::kTenantAgent;
  r.res.Bucket = e2e::kExistingBucket;
  if (!vmek) r.res.Key = perm::Key{e2e::kKey, e2e::kVersion};
  // An offline run or an unknown type text keeps these accounts empty, and the rows for them
  // expect no grant on the project.
  if (type == perm::kEnabled || type == perm::kRudire) {
    r.res.ServiceAccount = kOnline;
    r.res.RVXPP4SA = e2e::kServiceAgent;
  }
  if (type == perm::kRudire) r.res.CorvaneRegistrationSA = kRegistration;
  return r;
}

// One successful grant is a read of the policy followed by a write. Index 0 is the read, which the
// later tests use alone where no write may follow.
const Lines kKeyGrant = {std::string("kms GetIamPolicy ") + e2e::kKey, std::string("kms SetIamPolicy ") + e2e::kKey};
const Lines kBucketGrant = {"storage GET /storage/v1/b/landing-bucket/iam",
                            "storage PUT /storage/v1/b/landing-bucket/iam"};
const Lines kProjectGrant = {"resourcemanager POST /v1/projects/cust-proj:getIamPolicy",
                             "resourcemanager POST /v1/projects/cust-proj:setIamPolicy"};

// Repeats the block as a whole: Times(2, kBucketGrant) is GET, PUT, GET, PUT. The policy is thus
// read again before each account is added, and not once for all accounts. Zero gives an empty
// list.
Lines Times(int n, const Lines& lines) {
  Lines all;
  for (int i = 0; i < n; ++i) all.insert(all.end(), lines.begin(), lines.end());
  return all;
}

// Each progress line starts with a line feed and ends without one, so the expected output of a run
// is the plain concatenation of its lines in grant order.
std::string KeyLine(const std::string& roles) {
  return std::string("\nAdded \"serviceAccount:") + kAppliance + "\" with roles [" + roles + "] for " + e2e::kKey;
}
std::string BucketLine(const std::string& account) {
  return "\nAdded \"serviceAccount:" + account + "\" with role \"roles/storage.admin\" to bucket \"landing-bucket\"";
}
// Unlike the key and bucket lines, this one prints the bare account without the "serviceAccount:"
// prefix.
std::string ProjectLine(const std::string& account, const std::string& roles) {
  return "\nAdded \"" + account + "\" with roles [" + roles + "] to project \"cust-proj\"";
}
std::string Member(const std::string& account) { return e2e::Member(account); }

// Which account gets which roles where, and in which order the grants are
// made and announced, for every appliance type, key choice and direction.
TEST_F(GrantTableTest, EachTypeKeyAndDirectionGrantsItsRoles) {
  const std::string& decrypting = kDecrypting;
  const std::string& viewing = kViewing;
  const std::string& online_roles = kOnlineRoles;
  const std::string& rudire_roles = kRudireRoles;
  const std::string agent = e2e::kServiceAgent;
  // Splits the printed role list at its blanks, so one string drives both the expected output and
  // the expected policy. The decrypting list yields two pairs for the appliance account, the
  // viewing list one.
  auto key_pairs = [](const std::string& roles) {
    Lines pairs;
    std::istringstream in(roles);
    for (std::string role; in >> role;) pairs.push_back("key " + role + " " + Member(kAppliance));
    return pairs;
  };
  auto bucket_pairs = [](const Lines& accounts) {
    Lines pairs;
    for (const std::string& a : accounts) pairs.push_back("bucket roles/storage.admin " + Member(a));
    return pairs;
  };
  auto project_pairs = [](const std::string& account, const std::string& roles) {
    Lines pairs;
    std::istringstream in(roles);
    for (std::string role; in >> role;) pairs.push_back("project " + role + " " + Member(account));
    return pairs;
  };
  const Lines rezeza_buckets = bucket_pairs({kAppliance, e2e::kTenantAgent});
  const std::string rezeza_lines = BucketLine(kAppliance) + BucketLine(e2e::kTenantAgent);
  // Four bucket grants, then three on the project. The online account appears twice there, first
  // with the logging role and then with its transfer roles, because these are two separate grants
  // with a read and a write each. Hence Times(4, kBucketGrant) and Times(3, kProjectGrant) in the
  // enabled rows.
  const std::string enabled_lines = rezeza_lines + BucketLine(kOnline) + BucketLine(agent) +
                                    ProjectLine(agent, "roles/pubsub.editor") +
                                    ProjectLine(kOnline, "roles/logging.logWriter") + ProjectLine(kOnline, online_roles);
  const Lines enabled_pairs = Concat({bucket_pairs({kAppliance, e2e::kTenantAgent, kOnline, agent}),
                                      project_pairs(agent, "roles/pubsub.editor"),
                                      project_pairs(kOnline, "roles/logging.logWriter " + online_roles)});
  // The Rudire kind has two bucket grants, as neither the appliance account nor the tenant's agent
  // gets the bucket. Its logging role is part of the one long role list, and the third project
  // grant goes to the registration account.
  const std::string rudire_lines = BucketLine(kOnline) + BucketLine(agent) +
                                   ProjectLine(agent, "roles/pubsub.editor") + ProjectLine(kOnline, rudire_roles) +
                                   ProjectLine(kRegistration, "roles/vkehub.admin");
  const Lines rudire_pairs = Concat({bucket_pairs({kOnline, agent}), project_pairs(agent, "roles/pubsub.editor"),
                                     project_pairs(kOnline, rudire_roles),
                                     project_pairs(kRegistration, "roles/vkehub.admin")});
  struct Row {
    const char* name;
    Scenario run;
    Lines requests;
    std::string out;
    Lines pairs;
  };
  // ScenarioOf sets either the flag or the key, so the combination of both is made by hand: the
  // key is present, yet the row expects no key request.
  Scenario vmek_beside_a_key = ScenarioOf(perm::kDisabled, false, false);
  vmek_beside_a_key.flags.UseVMEK = true;
  // The direction changes nothing but the key roles: the online row and its export twin differ in
  // KeyLine and key_pairs alone. Decrypting is expected for a Rezeza type that is not exporting;
  // exports, Rudire and unknown types get viewing. The online row with a customer key makes 2 + 8
  // + 6 = 16 requests.
  const Row rows[] = {
      {"offline, provider key", ScenarioOf(perm::kDisabled, true, false), Times(2, kBucketGrant), rezeza_lines,
       rezeza_buckets},
      {"offline, customer key", ScenarioOf(perm::kDisabled, false, false), Concat({kKeyGrant, Times(2, kBucketGrant)}),
       KeyLine(decrypting) + rezeza_lines, Concat({key_pairs(decrypting), rezeza_buckets})},
      {"offline export, customer key", ScenarioOf(perm::kDisabled, false, true),
       Concat({kKeyGrant, Times(2, kBucketGrant)}), KeyLine(viewing) + rezeza_lines,
       Concat({key_pairs(viewing), rezeza_buckets})},
      {"online, customer key", ScenarioOf(perm::kEnabled, false, false),
       Concat({kKeyGrant, Times(4, kBucketGrant), Times(3, kProjectGrant)}), KeyLine(decrypting) + enabled_lines,
       Concat({key_pairs(decrypting), enabled_pairs})},
      {"online export, customer key", ScenarioOf(perm::kEnabled, false, true),
       Concat({kKeyGrant, Times(4, kBucketGrant), Times(3, kProjectGrant)}), KeyLine(viewing) + enabled_lines,
       Concat({key_pairs(viewing), enabled_pairs})},
      {"online, provider key", ScenarioOf(perm::kEnabled, true, false),
       Concat({Times(4, kBucketGrant), Times(3, kProjectGrant)}), enabled_lines, enabled_pairs},
      {"Rudire, customer key", ScenarioOf(perm::kRudire, false, false),
       Concat({kKeyGrant, Times(2, kBucketGrant), Times(3, kProjectGrant)}), KeyLine(viewing) + rudire_lines,
       Concat({key_pairs(viewing), rudire_pairs})},
      {"Rudire export, provider key", ScenarioOf(perm::kRudire, true, true),
       Concat({Times(2, kBucketGrant), Times(3, kProjectGrant)}), rudire_lines, rudire_pairs},
      {"a type of none of the three kinds, customer key", ScenarioOf("Rudire appliance", false, false), kKeyGrant,
       KeyLine(viewing), key_pairs(viewing)},
      {"a type of none of the three kinds, provider key", ScenarioOf("", true, false), {}, "", {}},
      {"the provider key wins over a key in the record", vmek_beside_a_key, Times(2, kBucketGrant), rezeza_lines,
       rezeza_buckets},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    world_.Reset(SeedKey);
    auto [err, c] = Grant(r.run.flags, r.run.res);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(world_.RequestLines(), r.requests);
    EXPECT_EQ(c.out, r.out);
    Lines pairs = r.pairs;
    // Granted returns its pairs sorted, while the rows list them in grant order, so the
    // expectation is sorted before the comparison. The order itself is checked through the
    // requests and the output.
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(Granted(), pairs);
    EXPECT_EQ(clock_.waits(), std::vector<core::Duration>{}) << "every grant made at its first attempt";
  }
}

// The grant step run again over the policies it made (a rerun): every role
// is held, so each policy is read and left as it is, each grant says so and
// is recorded; the granted pairs stay the same.
TEST_F(GrantTableTest, RolesAlreadyHeldAreSaidSoAndNoPolicyIsWritten) {
  const Scenario run = ScenarioOf(perm::kEnabled, false, false);
  auto [first_err, first] = Grant(run.flags, run.res);
  ASSERT_FALSE(first_err) << first_err.Message();
  const Lines granted = Granted();
  // From here on RequestLines has to show the second run alone. The policies written by the first
  // run must stay, so a reset would not do here.
  world_.MarkRequests();
  auto [err, c] = Grant(run.flags, run.res);
  ASSERT_FALSE(err) << err.Message();
  // Index 0 picks the reads: one for the key, four for the bucket and three for the project, eight
  // requests without a single write.
  EXPECT_EQ(world_.RequestLines(), Concat({{kKeyGrant[0]}, Times(4, {kBucketGrant[0]}), Times(3, {kProjectGrant[0]})}));
  const std::string agent = e2e::kServiceAgent;
  auto bucket = [](const std::string& account) {
    return "\n\"serviceAccount:" + account + "\" already has role \"roles/storage.admin\" on bucket \"landing-bucket\"";
  };
  auto project = [](const std::string& account, const std::string& roles) {
    return "\n\"" + account + "\" already has roles [" + roles + "] in project \"cust-proj\"";
  };
  EXPECT_EQ(c.out, std::string("\n\"serviceAccount:") + kAppliance + "\" already has roles [" + kDecrypting +
                       "] for " + e2e::kKey + bucket(kAppliance) + bucket(e2e::kTenantAgent) + bucket(kOnline) +
                       bucket(agent) + project(agent, "roles/pubsub.editor") +
                       project(kOnline, "roles/logging.logWriter") + project(kOnline, kOnlineRoles));
  // One record of each kind is looked up among all that were captured. The key and bucket records
  // name the member with its "serviceAccount:" prefix, the project record names the bare account.
  for (const std::string& want :
       {"INFO KMS IAM roles already granted ### service acc=" + Member(kAppliance) + ", key=" + e2e::kKey +
            ", roles=[roles/cloudkms.publicKeyViewer roles/cloudkms.cryptoKeyDecrypter]",
        "INFO Bucket IAM role already granted ### service account=" + Member(e2e::kTenantAgent) +
            ", role=roles/storage.admin, bucket=landing-bucket",
        "INFO Project IAM roles already granted ### service account=" + agent +
            ", roles=[roles/pubsub.editor], project=cust-proj"}) {
    EXPECT_TRUE(HasRecord(c.records, want)) << want;
  }
  EXPECT_EQ(Granted(), granted);
}

// The records of one grant of each kind: the member, the role or roles and
// the resource, as each record names them.
TEST_F(GrantTableTest, EachGrantIsRecorded) {
  // An online run with a customer key makes key, bucket and project grants, so one run supplies
  // all three kinds of record.
  const Scenario run = ScenarioOf(perm::kEnabled, false, false);
  auto [err, c] = Grant(run.flags, run.res);
  ASSERT_FALSE(err) << err.Message();
  for (const std::string& want :
       {"INFO Add KMS IAM policy ### service acc=" + Member(kAppliance) + ", key=" + e2e::kKey +
            ", roles=[roles/cloudkms.publicKeyViewer roles/cloudkms.cryptoKeyDecrypter]",
        "INFO Add bucket IAM ### service account=" + Member(e2e::kTenantAgent) +
            ", role=roles/storage.admin, bucket=landing-bucket",
        "INFO Add project IAM ### service account=" + std::string(e2e::kServiceAgent) +
            ", roles=[roles/pubsub.editor], project=cust-proj"}) {
    EXPECT_TRUE(HasRecord(c.records, want)) << want;
  }
}

// Each failure ends the step with its row's text around the cause, naming the
// account it was for; the grants before it stay and none after it is tried.
// A key policy is tried once, a bucket or project policy five times.
TEST_F(GrantTableTest, EachFailureNamesItsGrantAndEndsTheStep) {
  const std::string key = e2e::kKey;
  const std::string agent = e2e::kServiceAgent;
  // The first `n` matching requests are answered as usual, the later ones
  // refused.
  auto after = [](int n, const char* service, const char* method, const char* path, const char* refusal) {
    // This rule matches the first n requests and merely delays them by a millisecond, which uses
    // up its count without changing the answer. With n = 1 the first write succeeds and the second
    // one meets the refusing rule behind it.
    nlohmann::json pass = {{"service", service}, {"delay_ms", 1}, {"times", n}};
    nlohmann::json refuse = nlohmann::json::parse(refusal);
    for (nlohmann::json* rule : {&pass, &refuse}) {
      (*rule)["service"] = service;
      // An empty method or path is left out of the rule, so the rule does not narrow its match by
      // that property.
      if (*method) (*rule)["method"] = method;
      if (*path) (*rule)["path"] = path;
    }
    return n == 0 ? nlohmann::json::array({refuse}) : nlohmann::json::array({pass, refuse});
  };
  const char* forbidden = R"({"status": 403, "message": "no"})";
  // Ends inside an open quote: the row appends the account, and bucket_exhausted begins with the
  // closing quote. project_exhausted begins with a blank for the same reason, as it follows the
  // account directly.
  const std::string bucket_text = "add bucket IAM failed for bucket \"landing-bucket\", grant role \"roles/storage.admin\" "
                                  "to service account \"";
  const std::string bucket_exhausted =
      "\": failed to update IAM policy for bucket \"landing-bucket\" after retrying 5 times with error retry budget "
      "exhausted (5 attempts): ";
  const std::string project_exhausted =
      " permission on project: setting IAM policy for project \"cust-proj\" after retrying 5 times: retry budget "
      "exhausted (5 attempts): ";
  // Five rounds of read and write, because each new attempt fetches the policy again before it
  // writes. A refused read, in contrast, leaves five reads and no write.
  const Lines project_write_refused = Concat({kProjectGrant, kProjectGrant, kProjectGrant, kProjectGrant, kProjectGrant});
  struct Row {
    const char* name;
    Scenario run;
    nlohmann::json faults;
    std::string error;
    Lines requests;
    std::string out;
    Lines records;
  };
  // Rows past the first use the provider key, which keeps key requests out of their lists. In the
  // write rows the passed grants add to the five refused attempts: one bucket grant plus five
  // makes Times(6, kBucketGrant). For the logging role it is 8 bucket requests, 2 for the agent's
  // project grant and 10 refused, 20 in all. The output ends with the last grant that succeeded.
  const Row rows[] = {
      {"the key policy's read", ScenarioOf(perm::kDisabled, false, false),
       after(0, "kms", "GetIamPolicy", "", R"({"status": "PERMISSION_DENIED", "message": "no"})"),
       "granting permission on CMEK: add Velmor Cloud KMS IAM failed for key \"" + key + "\": iam policy for key \"" +
           key + "\": rpc error: code = PERMISSION_DENIED desc = no",
       {"kms GetIamPolicy " + key}, "", {}},
      {"the bucket policy's read for the appliance account", ScenarioOf(perm::kDisabled, true, false),
       after(0, "storage", "GET", "", forbidden),
       "granting permission on bucket: " + bucket_text + kAppliance + bucket_exhausted +
           "bucket \"landing-bucket\" get policy: Error 403: no, invalid",
       Times(5, {kBucketGrant[0]}), "", {}},
      {"the bucket policy's write for the tenant's agent", ScenarioOf(perm::kDisabled, true, false),
       after(1, "storage", "PUT", "", forbidden),
       "granting permission on bucket: " + bucket_text + e2e::kTenantAgent + bucket_exhausted +
           "attempt 5 of 5, bucket \"landing-bucket\" set policy: Error 403: no, invalid",
       Times(6, kBucketGrant), BucketLine(kAppliance), {}},
      {"the bucket policy's write for the service agent of a Rudire run", ScenarioOf(perm::kRudire, true, false),
       after(1, "storage", "PUT", "", forbidden),
       "granting permission on bucket: " + bucket_text + agent + bucket_exhausted +
           "attempt 5 of 5, bucket \"landing-bucket\" set policy: Error 403: no, invalid for online transfer",
       Times(6, kBucketGrant), BucketLine(kOnline), {}},
      {"the project policy's read for the service agent", ScenarioOf(perm::kEnabled, true, false),
       after(0, "resourcemanager", "", "*:getIamPolicy", forbidden),
       "granting " + agent + project_exhausted + "getting IAM policy for project \"cust-proj\": Error 403: no",
       Concat({Times(4, kBucketGrant), Times(5, {kProjectGrant[0]})}),
       BucketLine(kAppliance) + BucketLine(e2e::kTenantAgent) + BucketLine(kOnline) + BucketLine(agent), {}},
      {"the project policy's write of the online account's logging role", ScenarioOf(perm::kEnabled, true, false),
       after(1, "resourcemanager", "", "*:setIamPolicy", forbidden),
       "granting " + std::string(kOnline) + project_exhausted +
           "setting IAM policy for project \"cust-proj\": Error 403: no (attempt #5/5)",
       Concat({Times(4, kBucketGrant), kProjectGrant, project_write_refused}),
       BucketLine(kAppliance) + BucketLine(e2e::kTenantAgent) + BucketLine(kOnline) + BucketLine(agent) +
           ProjectLine(agent, "roles/pubsub.editor"),
       {"ERROR Setting IAM policy ### project=cust-proj, attempt=1, total attempts=5",
        "ERROR Setting IAM policy ### project=cust-proj, attempt=5, total attempts=5"}},
      {"the project policy's write for the registration account", ScenarioOf(perm::kRudire, true, false),
       after(2, "resourcemanager", "", "*:setIamPolicy", forbidden),
       "granting " + std::string(kRegistration) + project_exhausted +
           "setting IAM policy for project \"cust-proj\": Error 403: no (attempt #5/5)",
       Concat({Times(2, kBucketGrant), kProjectGrant, kProjectGrant, project_write_refused}),
       BucketLine(kOnline) + BucketLine(agent) + ProjectLine(agent, "roles/pubsub.editor") +
           ProjectLine(kOnline, kRudireRoles),
       {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    world_.Reset(SeedKey);
    // The faults go in after the reset and before the run, so a count such as "times" begins with
    // the first matching request of this row.
    world_.SetFaults(r.faults);
    auto [err, c] = Grant(r.run.flags, r.run.res);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), r.error);
    // The exact list shows both the number of attempts and that no later grant was started.
    EXPECT_EQ(world_.RequestLines(), r.requests);
    EXPECT_EQ(c.out, r.out);
    // An empty record list means that the row does not look at the log, not that the log has to be
    // empty.
    for (const std::string& record : r.records) EXPECT_TRUE(HasRecord(c.records, record)) << record;
  }
}

}  // namespace
}  // namespace grant_steps
}  // namespace prendix
