// Runs whose settings cannot be set up end before the first write: the
// order's project, its session ID, the IDs made from the session ID, the
// existing bucket, the existing key version, contradicting flags, the
// transfer account and the existing accounts are each refused with what is
// wrong, having sent only reads (or nothing), and leave no summary.
#include <algorithm>
#include <filesystem>

#include "offline/customer_onboard/prendix/e2e/run_fixture.h"

namespace e2e {
namespace preflight {
namespace {

constexpr char kRing[] = "projects/cust-proj/locations/global/keyRings/ring1";
constexpr char kOtherOrder[] = "projects/other-project/locations/us-central1/appliances/a1";
constexpr char kOrder[] = "projects/cust-proj/locations/us-central1/appliances/pre1";
constexpr char kStranger[] = "stranger@cust-proj.iam.velmorserviceaccount.com";
constexpr char kForeign[] = "mover@foreign-proj.iam.velmorserviceaccount.com";
const std::string kTenant = std::string("--tenant_rvxp_p4sa=") + kTenantAgent;
const std::string kBucket = std::string("--existing_bucket_name=") + kExistingBucket;
// The read of the existing bucket, the first of the reads before any write.
const std::string kBucketRead = std::string("storage GET /storage/v1/b/") + kExistingBucket;

std::string Version(const std::string& key, const std::string& id) { return key + "/cryptoKeyVersions/" + id; }
std::string Lookup(const std::string& address) {
  const size_t at = address.find('@');
  return "iam GET /v1/projects/-/serviceAccounts/" + address.substr(0, at) + "%40" + address.substr(at + 1);
}

// key1: versions 1 (disabled), 2 (destroyed) and 3 (enabled); sym: a
// symmetric key with an enabled version; an order in another project the
// deployer may read; orders of this project with no session ID and with the
// provider's key or a disabled key version.
void Seed(standin::State& s) {
  SeedDecryptKey(s, kRing, kKey, {{"1", false}, {"2", false}, {"3", true}});
  s.versions[Version(kKey, "2")].state = standin::kms::CryptoKeyVersion::DESTROYED;
  const std::string sym = std::string(kRing) + "/cryptoKeys/sym";
  SeedDecryptKey(s, kRing, sym, {{"1", true}});
  s.keys[sym].purpose = standin::kms::CryptoKey::ENCRYPT_DECRYPT;
  s.keys[sym].algorithm = standin::kms::CryptoKeyVersion::VELMOR_SYMMETRIC_ENCRYPTION;
  standin::Project other = s.projects.at(kProject);
  other.id = "other-project";
  other.number = 77;
  s.projects[other.id] = other;
  s.accounts[kForeign] = {kForeign, "foreign-proj", "", "9002"};
  const nlohmann::json import_in = {{"destination", {{"outputBucket", kExistingBucket}}}, {"stsAccount", kTenantAgent}};
  s.appliances[kOtherOrder] = {
      {"name", kOtherOrder}, {"sessionId", "OTHER1"}, {"onlineEnabled", false}, {"offlineImportFeature", import_in}};
  auto order = [&](const std::string& id, nlohmann::json fields) {
    const std::string name = "projects/cust-proj/locations/us-central1/appliances/" + id;
    fields["name"] = name;
    fields["onlineEnabled"] = false;
    fields["offlineImportFeature"] = import_in;
    s.appliances[name] = std::move(fields);
  };
  order("pre1", {{"sessionId", "PRE1"}});
  order("nosession", {{"sessionId", ""}});
  order("disabledkey", {{"sessionId", "DISK1"}, {"customerManagedKey", Version(kKey, "1")}});
}

class PreflightTest : public RunTest {
 protected:
  void SetUp() override { world().Reset(Seed); }
  bool LeftASummary() const {
    for (const auto& entry : std::filesystem::directory_iterator(home_)) {
      if (entry.path().filename().string().ends_with("-output.txt")) return true;
    }
    return false;
  }
};

struct Refusal {
  const char* name;
  std::vector<std::string> args;
  std::string error;                  // the whole error message
  std::vector<std::string> requests;  // all the run sent: reads only
};

TEST_F(PreflightTest, RefusedBeforeTheFirstWriteWithWhatIsWrong) {
  const std::string order_read = std::string("appliance GET /v1alpha1/");
  const std::string account_rule =
      "(6 to 30 characters: a lower-case letter, then lower-case letters, digits or \"-\", not ending in \"-\")";
  const std::string no_transfer =
      "no transfer service account: a Rezeza appliance's bucket is shared with the tenant project's transfer service "
      "account, which the Appliance support team shares; give it with --tenant_rvxp_p4sa";
  const std::string one_key = "only one of the existing_key_path, create_new_cmek or use_vmek fields should be provided";
  const Refusal cases[] = {
      // The order's project.
      {"order of another project", {std::string("--appliance_name=") + kOtherOrder, "--use_vmek", kTenant},
       std::string("the appliance order \"") + kOtherOrder +
           "\" is in project \"other-project\", but velctl's default project, where the setup is made, is "
           "\"cust-proj\": run 'velctl config set project other-project' and run prendix again",
       {}},
      // The order's session ID.
      {"order without a session ID",
       {"--appliance_name=projects/cust-proj/locations/us-central1/appliances/nosession", "--use_vmek"},
       "appliance order \"projects/cust-proj/locations/us-central1/appliances/nosession\" has no session ID: the "
       "appliance account and the summary file are named after it (ask the Appliance support team for it, and run "
       "with --session_id and the other settings instead of --appliance_name)",
       {order_read + "projects/cust-proj/locations/us-central1/appliances/nosession"}},
      // A forgotten value takes the next flag as the session ID: refused
      // before anything else.
      {"forgotten session ID value", {"--session_id", "--appliance_type=offline", "--use_vmek", kBucket, kTenant},
       "the value of --session_id is \"--appliance_type=offline\": did its value go missing? Write "
       "--session_id=VALUE",
       {}},
      // The accounts' ID made from the session ID, for every run (the new
      // key ring's and key's are right whenever it is).
      {"appliance account ID",
       {"--session_id=S.1", "--appliance_type=offline", "--create_new_cmek", "--create_bucket_name=new-bucket-k1",
        kTenant},
       "invalid session ID \"S.1\": the ID \"la-s.1\" of the appliance service account made from it is not a "
       "service-account ID " + account_rule,
       {}},
      // The existing bucket (the name before the prefix), read first: the key
      // is not read after it is refused.
      {"missing bucket",
       {"--session_id=BKT1", "--appliance_type=offline", "--existing_key_path=" + Version(kKey, "3"),
        "--existing_bucket_name=gone-bucket/in/", kTenant},
       "the bucket \"gone-bucket\" does not exist", {"storage GET /storage/v1/b/gone-bucket"}},
      // The existing key version, by flag or from the order.
      {"disabled key version",
       {"--session_id=KEY1", "--appliance_type=offline", "--existing_key_path=" + Version(kKey, "1"), kBucket, kTenant},
       "key version \"" + Version(kKey, "1") + "\" is DISABLED: enable it or choose an enabled version",
       {kBucketRead, "kms GetCryptoKeyVersion " + Version(kKey, "1")}},
      {"destroyed key version",
       {"--session_id=KEY1", "--appliance_type=offline", "--existing_key_path=" + Version(kKey, "2"), kBucket, kTenant},
       "key version \"" + Version(kKey, "2") + "\" is DESTROYED: choose an enabled version",
       {kBucketRead, "kms GetCryptoKeyVersion " + Version(kKey, "2")}},
      {"missing key version",
       {"--session_id=KEY1", "--appliance_type=offline", "--existing_key_path=" + Version(kKey, "9"), kBucket, kTenant},
       "key version \"" + Version(kKey, "9") + "\" does not exist: choose an existing, enabled version",
       {kBucketRead, "kms GetCryptoKeyVersion " + Version(kKey, "9")}},
      {"version of a symmetric key",
       {"--session_id=KEY1", "--appliance_type=offline",
        "--existing_key_path=" + Version(std::string(kRing) + "/cryptoKeys/sym", "1"), kBucket, kTenant},
       "key \"" + std::string(kRing) +
           "/cryptoKeys/sym\" has the purpose ENCRYPT_DECRYPT: the appliance needs a key for asymmetric decryption "
           "(ASYMMETRIC_DECRYPT)",
       {kBucketRead, "kms GetCryptoKeyVersion " + Version(std::string(kRing) + "/cryptoKeys/sym", "1"),
        "kms GetCryptoKey " + std::string(kRing) + "/cryptoKeys/sym"}},
      {"order's disabled key version",
       {"--appliance_name=projects/cust-proj/locations/us-central1/appliances/disabledkey"},
       "key version \"" + Version(kKey, "1") + "\" is DISABLED: enable it or choose an enabled version",
       {order_read + "projects/cust-proj/locations/us-central1/appliances/disabledkey", kBucketRead,
        "kms GetCryptoKeyVersion " + Version(kKey, "1")}},
      // Contradicting flags, refused before the order is read.
      {"both bucket flags",
       {std::string("--appliance_name=") + kOrder, "--use_vmek", kBucket, "--create_bucket_name=new-bucket-b2"},
       "only one of the existing_bucket_name or create_bucket_name fields should be provided", {}},
      {"provider and new key", {"--session_id=KEY2", "--use_vmek", "--create_new_cmek", kBucket, kTenant}, one_key, {}},
      {"existing and provider key",
       {"--session_id=KEY2", "--use_vmek", std::string("--existing_key_path=") + kVersion, kBucket, kTenant}, one_key,
       {}},
      {"all three keys",
       {"--session_id=KEY2", "--use_vmek", "--create_new_cmek", std::string("--existing_key_path=") + kVersion,
        kBucket, kTenant},
       one_key, {}},
      // The transfer account of a Rezeza appliance.
      {"online without the transfer account", {"--session_id=NOTR1", "--appliance_type=online", "--use_vmek", kBucket},
       no_transfer, {}},
      {"offline without the transfer account",
       {"--session_id=NOTR1", "--appliance_type=offline", "--use_vmek", kBucket}, no_transfer, {}},
      // Existing accounts the run uses.
      {"missing online account",
       {"--session_id=ACC1", "--appliance_type=online", "--use_vmek", kBucket, kTenant,
        std::string("--existing_customer_sa=") + kStranger},
       std::string("--existing_customer_sa \"") + kStranger + "\": no service account has this address",
       {kBucketRead, Lookup(kStranger)}},
      {"missing registration account",
       {"--session_id=ACC1", "--appliance_type=edge", "--use_vmek", kBucket,
        std::string("--existing_corvane_sa=") + kStranger},
       std::string("--existing_corvane_sa \"") + kStranger + "\": no service account has this address",
       {kBucketRead, Lookup(kStranger)}},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = RunFlags(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\nError: " + c.error + "\n");
    EXPECT_EQ(world().RequestLines(), c.requests);
    EXPECT_FALSE(LeftASummary());
    world().MarkRequests();
  }
}

// A key flag beside an order placed with the provider's key replaces that
// choice, as a bucket flag replaces the order's bucket.
TEST_F(PreflightTest, KeyFlagReplacesTheOrdersProviderKey) {
  const std::string order = std::string("--appliance_name=") + kOrder;
  const RunResult existing = RunFlags({order, std::string("--existing_key_path=") + kVersion});
  ASSERT_EQ(existing.status, 0) << existing.out;
  EXPECT_NE(HomeFile("PRE1-output.txt").find(std::string("Velmor Cloud Platform KMS Key Resource Name:\n") + kVersion),
            std::string::npos)
      << HomeFile("PRE1-output.txt");
  const std::vector<std::string> lines = world().RequestLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("kms SetIamPolicy ") + kKey), lines.end());

  world().Reset(Seed);
  const RunResult created = RunFlags({order, "--create_new_cmek"});
  ASSERT_EQ(created.status, 0) << created.out;
  EXPECT_NE(created.out.find("\nCreated new key \"projects/cust-proj/locations/global/keyRings/LA-PRE1-ring/cryptoKeys/"
                             "LA-PRE1-key\""),
            std::string::npos)
      << created.out;
  EXPECT_NE(HomeFile("PRE1-output.txt").find("Encryption:\nCustomer-managed encryption key (CMEK)"), std::string::npos);
}

// An existing account whose project the deployer cannot read is looked up,
// the refused read is no refusal (a grant needs no right in its project), and
// the run goes on to the end.
TEST_F(PreflightTest, AccountThatCannotBeReadIsUsed) {
  const RunResult r = RunFlags({"--session_id=ACC2", "--appliance_type=online", "--use_vmek", kBucket, kTenant,
                                std::string("--existing_customer_sa=") + kForeign});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> lines = world().RequestLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2),
            (std::vector<std::string>{kBucketRead, Lookup(kForeign)}));
  EXPECT_EQ(world().Requests()[1]["status"], 403);
  world().Inspect([&](const standin::State& s) {
    EXPECT_TRUE(s.buckets.at(kExistingBucket).policy.Binds(Member(kForeign), {"roles/storage.admin"}));
  });
}

// The help says what --appliance_type does beside an order: offline sets up
// an order with enabled connectivity without online transfer.
TEST_F(PreflightTest, HelpSaysWhatTheTypeFlagDoesBesideAnOrder) {
  const RunResult r = Run({"--help"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("-appliance_type=\"online\": The type of the appliance ordered. Possible values: offline, online, "
                       "edge. This flag is ignored if the appliance_name is provided (offline still sets up an order "
                       "with enabled connectivity without online transfer)."),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace preflight
}  // namespace e2e
