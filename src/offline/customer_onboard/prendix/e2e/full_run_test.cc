// Complete non-interactive runs of prendix against the stand-ins, one per
// appliance type and key choice: the requests in order, standard output, the
// summary file byte for byte, the log file and the exit status.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "core/ascii.h"
#include "offline/customer_onboard/prendix/e2e/run_fixture.h"

namespace e2e {
namespace {

constexpr char kDisabledOpening[] =
    "\n\nCloud Setup is complete.\n\nNext Steps..\n\n"
    "Please complete the form received in the email titled \"Velmor Rezeza Appliance Access Credentials\" sent by "
    "the Rezeza Appliance Team with the following information:\n\n";
// Expected at the head of the summary of a run set up as edge. Offline and online runs both expect
// kDisabledOpening, and so does a run for a named order even when it passes --appliance_type=edge.
// The two texts also end differently, this one in a full stop and the other in a colon.
constexpr char kRudireOpening[] =
    "\n\nCloud Setup is complete.\n\nNext Steps..\n\n"
    "Please complete the form received in the email titled \"Prepare Permissions and Access for Velmor Rudire "
    "Appliance\" sent by the Velmor Tessaly team with the following information.\n\n";
// The ring handed to SeedKey together with kKey, for runs that meet a customer key made
// beforehand. Tests of new keys build their own ring name from the session ID instead.
constexpr char kRing[] = "projects/cust-proj/locations/global/keyRings/ring1";
// The list as standard output prints it: quoted full names with a space and no comma between them.
// It must name the services of kOnline in the same order, as one is checked against the output and
// the other against the requests of the same run.
constexpr char kOnlineApis[] =
    "[\"pubsub.velmorapis.com\" \"storagetransfer.velmorapis.com\" \"monitoring.velmorapis.com\"]";

// The caller passes the session ID already in lower case; nothing is converted here. "sess1" gives
// an address starting "la-sess1@". The project part is the one expected when neither --env nor
// --sa_project is given, so the test of those flags spells its addresses out.
std::string ApplianceAccount(const std::string& lower_session) {
  return "la-" + lower_session + "@rezeza-appliance-taviko.iam.velmorserviceaccount.com";
}
// Unlike ApplianceAccount this adds no "la-", since not every account in the customer's project
// has it: callers pass "la-ses2" for the online transfer account but plain "vke-register-sa" for
// the registration account.
std::string CustomerAccount(const std::string& id) { return id + "@cust-proj.iam.velmorserviceaccount.com"; }

// One request per service, in the order given. The request lists are compared element by element,
// so the order of `services` is part of what a test demands.
std::vector<std::string> Enables(const std::vector<std::string>& services) {
  std::vector<std::string> lines;
  for (const std::string& s : services) {
    lines.push_back("serviceusage POST /v1/projects/cust-proj/services/" + s + ".velmorapis.com:enable");
  }
  return lines;
}
// What an online run enables, and the first three of the fourteen services an edge run enables.
const std::vector<std::string> kOnline = {"pubsub", "storagetransfer", "monitoring"};
// The eleven services an edge run enables after kOnline. "corvane" has to stay first: it is then
// the fourth enable of the run, which is the one FailedFourthEnableStopsTheRun makes fail.
const std::vector<std::string> kCorvane = {"corvane",      "corvanevke", "cloudresourcemanager", "container",
                                           "vkeconnect",   "vkehub",     "serviceusage",         "tarnwell",
                                           "logging",      "corvaneaudit", "opsconfigmonitoring"};

// Each account costs its own read and write of the policy, so two accounts give GET, PUT, GET,
// PUT. This holds only where the role is not yet bound; when it is, the write is left out, and the
// rerun test takes just the first line of the pair.
std::vector<std::string> BucketGrant(const std::string& bucket, int accounts) {
  std::vector<std::string> lines;
  for (int i = 0; i < accounts; ++i) {
    lines.push_back("storage GET /storage/v1/b/" + bucket + "/iam");
    lines.push_back("storage PUT /storage/v1/b/" + bucket + "/iam");
  }
  return lines;
}
// One read and one write, however many roles are granted: a new key's viewer and decrypter roles
// go into the same SetIamPolicy.
std::vector<std::string> KeyGrant(const std::string& key) {
  return {"kms GetIamPolicy " + key, "kms SetIamPolicy " + key};
}
// The read of the bucket the settings name, the first request of a run after
// the order's: it must exist, or a new name must be free or the project's own.
std::string BucketRead(const std::string& bucket) { return "storage GET /storage/v1/b/" + bucket; }
// The reads of an existing key version before anything is written: its state,
// then its key's purpose.
std::vector<std::string> KeyRead(const std::string& version) {
  // The key's name is the version's name cut before its last "/cryptoKeyVersions/":
  // ".../cryptoKeys/k/cryptoKeyVersions/3" becomes ".../cryptoKeys/k". The argument must contain
  // that segment, because without it rfind gives npos and substr returns the whole string.
  return {"kms GetCryptoKeyVersion " + version, "kms GetCryptoKey " + version.substr(0, version.rfind("/cryptoKeyVersions/"))};
}
// The look-up of an existing account before anything is written.
std::string Lookup(const std::string& address) {
  // The "@" of the address appears percent-encoded in the path, so "mover@cust-proj..." is
  // expected as "mover%40cust-proj...". The address must hold an "@", since both halves are cut at
  // its position.
  const size_t at = address.find('@');
  return "iam GET /v1/projects/-/serviceAccounts/" + address.substr(0, at) + "%40" + address.substr(at + 1);
}
// Both halves are POST requests, the read included. A run makes one such pair for each project
// grant it announces, which is why the expected lists repeat this call.
std::vector<std::string> ProjectGrant() {
  return {"resourcemanager POST /v1/projects/cust-proj:getIamPolicy",
          "resourcemanager POST /v1/projects/cust-proj:setIamPolicy"};
}

// Joins the steps in order. A single request is passed as a braced list of its own, so that steps
// of one line and steps of many can be mixed in one call.
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A key ring with one key whose versions 1 (disabled) and 3 (enabled) exist,
// or only a disabled version when `enabled` is false.
void SeedKey(standin::State& s, const std::string& ring, const std::string& key, bool enabled) {
  // The versions differ in number as well as in state, so a run that merely took the first version
  // would pick the disabled one.
  if (enabled) {
    SeedDecryptKey(s, ring, key, {{"1", false}, {"3", true}});
  } else {
    // With version 1 as the only one, the next version made gets number 2, which the test that
    // adopts such a key looks for by name.
    SeedDecryptKey(s, ring, key, {{"1", false}});
  }
}

// Adds the checks that finished runs share. ExpectCompleted reads the file through Summary, so it
// checks the file's mode too. Tests of failing runs look at the exit status, the output and the
// missing file themselves.
class FullRunTest : public RunTest {
 protected:
  // The summary file's content; its mode must be 0644.
  std::string Summary(const std::string& session) {
    // Zeroed so that a failed stat leaves mode 0, which fails the next check plainly instead of
    // comparing leftover memory. The checks are EXPECT and not ASSERT because a function that
    // returns a value cannot use the fatal kind.
    struct stat st {};
    EXPECT_EQ(stat((home_ + "/" + session + "-output.txt").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-ID and sticky bits, so a
    // stray special bit would fail the check as well.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    return HomeFile(session + "-output.txt");
  }
  // `progress` and `summary` together must be the whole of standard output, not a part of it, so
  // an extra or missing line anywhere fails the test.
  void ExpectCompleted(const RunResult& r, const std::string& progress, const std::string& summary,
                       const std::string& session) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Progress lines start with a line feed instead of ending with one, and the summary opens with
    // two, so the parts join with nothing between them. The last line feed belongs to the output
    // only; the saved file ends where the summary does.
    EXPECT_EQ(r.out, progress + summary + "\n");
    EXPECT_EQ(Summary(session), summary);
    const std::vector<std::string> log = LogLines();
    // Guards log.back(), which is undefined on an empty vector. A failure here leaves this helper
    // only, and the calling test goes on.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(LineText(log.back()), "INFO Exited application.");
    // The bracketed level is looked for in the raw file, because the text LineText returns shows
    // the level without its brackets.
    EXPECT_NE(HomeFile("prendix.log").find("[INFO] "), std::string::npos);
    EXPECT_NE(HomeFile("prendix.log").find("Cloud setup is completed ### "), std::string::npos);
  }
};

// The smallest run: no API is enabled, no key is touched and no account is made. After the bucket
// read there are only two grants, first to the appliance's account and then to the tenant agent
// named by the flag.
TEST_F(FullRunTest, DisabledWithProviderKeyAndExistingBucket) {
  const RunResult r = RunFlags({"--session_id=SESS1", "--appliance_type=offline", "--use_vmek",
                                "--existing_bucket_name=landing-bucket", std::string("--tenant_rvxp_p4sa=") + kTenantAgent});
  EXPECT_EQ(world().RequestLines(), Concat({{BucketRead("landing-bucket")}, BucketGrant("landing-bucket", 2)}));
  const std::string summary = std::string(kDisabledOpening) +
                              "Session ID:\nSESS1\n\nVelmor Cloud Platform Project ID:\ncust-proj\n\n"
                              "Encryption:\nVelmor-managed encryption key\n\n"
                              "Velmor Cloud Storage Destination Bucket Name:\nlanding-bucket\n\n"
                              "Velmor Cloud Storage Destination Object Bucket Prefix (optional):\n\n";
  const std::string progress =
      "\nNo APIs need to be enabled in project \"cust-proj\""
      "\nAdded \"serviceAccount:" + ApplianceAccount("sess1") + "\" with role \"roles/storage.admin\" to bucket \"landing-bucket\""
      "\nAdded \"serviceAccount:" + std::string(kTenantAgent) + "\" with role \"roles/storage.admin\" to bucket \"landing-bucket\"";
  ExpectCompleted(r, progress, summary, "SESS1");
  // The record prints the settings with one space between fields, so an unset text field shows
  // only as an extra space and the runs of spaces matter. The five spaces after "landing-bucket"
  // stand for four empty fields, the two between "false" and "true" for one. The appliance type
  // appears under its display name, not as the flag's "offline".
  const std::string settings =
      "INFO User input ### obj=&{SESS1 Rezeza Appliance with Disabled connectivity landing-bucket     false  true  " +
      std::string(kTenantAgent) + "   false}";
  const std::vector<std::string> log = LogLines();
  EXPECT_NE(std::find_if(log.begin(), log.end(), [&](const std::string& l) { return LineText(l) == settings; }),
            log.end());
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [&](const std::string& l) { return LineText(l) == "INFO Interaction mode ### mode=false"; }),
            log.end());
  // The output only claims the grants. The stored policy shows that both took effect, and that the
  // second read and write kept the member the first one had added.
  world().Inspect([](const standin::State& s) {
    const standin::Policy& p = s.buckets.at(kExistingBucket).policy;
    EXPECT_TRUE(p.Binds(Member(ApplianceAccount("sess1")), {"roles/storage.admin"}));
    EXPECT_TRUE(p.Binds(Member(kTenantAgent), {"roles/storage.admin"}));
  });
}

// Two runs against the same world: one takes the account's project from --env, the other gives
// --env and --sa_project together to show that the explicit project wins. The second run also
// meets the summary file of the first.
TEST_F(FullRunTest, ApplianceAccountProjectFollowsEnvUnlessGiven) {
  const std::vector<std::string> common = {"--session_id=SESS1", "--appliance_type=offline", "--use_vmek",
                                           "--existing_bucket_name=landing-bucket",
                                           std::string("--tenant_rvxp_p4sa=") + kTenantAgent};
  std::vector<std::string> staging = common;
  staging.push_back("--env=staging");
  // Fatal on failure, since the mode change below needs the file this run saves.
  ASSERT_EQ(RunFlags(staging).status, 0);
  std::vector<std::string> own = common;
  own.push_back("--env=dev");
  own.push_back("--sa_project=my-sa-proj");
  // A summary left by the first run is replaced, and its mode kept.
  chmod((home_ + "/SESS1-output.txt").c_str(), 0600);
  ASSERT_EQ(RunFlags(own).status, 0);
  // World state carries over from the first run to the second, so one policy ends up holding the
  // appliance accounts of both.
  world().Inspect([](const standin::State& s) {
    const standin::Policy& p = s.buckets.at(kExistingBucket).policy;
    EXPECT_TRUE(p.Binds(Member("la-sess1@taviko-staging.iam.velmorserviceaccount.com"), {"roles/storage.admin"}));
    EXPECT_TRUE(p.Binds(Member("la-sess1@my-sa-proj.iam.velmorserviceaccount.com"), {"roles/storage.admin"}));
  });
  // Calls stat directly because Summary insists on 0644, the mode of a freshly made file. Finding
  // 0600 here shows that the old file was written over and not removed and made again.
  struct stat st {};
  ASSERT_EQ(stat((home_ + "/SESS1-output.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(HomeFile("SESS1-output.txt").starts_with(kDisabledOpening));
}

// The longest path of an online appliance, with bucket, key and transfer account all new. The
// location flag applies to the bucket alone: without --create_kms_loc the key ring stays in
// "global".
TEST_F(FullRunTest, EnabledWithNewKeyAndNewBucket) {
  const RunResult r = RunFlags({"--session_id=SES2", "--appliance_type=online", "--create_new_cmek",
                                "--create_bucket_name=new-bucket-ses2", "--create_bucket_loc=EU", "--object_prefix=in/",
                                std::string("--tenant_rvxp_p4sa=") + kTenantAgent});
  const std::string ring = "projects/cust-proj/locations/global/keyRings/LA-SES2-ring";
  const std::string key = ring + "/cryptoKeys/LA-SES2-key";
  // The run goes in stages: the read of the bucket name, the enables, the making of resources,
  // then the grants, which need those resources to exist. That comes to 1 + 3 + 7 requests before
  // the first policy is read. The grants add 2 for the key, 8 for four accounts on the bucket and
  // 6 for three project grants, 27 in all.
  EXPECT_EQ(world().RequestLines(),
            Concat({{BucketRead("new-bucket-ses2")}, Enables(kOnline),
                    {"storage POST /storage/v1/b", "kms CreateKeyRing projects/cust-proj/locations/global",
                     "kms CreateCryptoKey " + ring, "kms GetPublicKey " + key + "/cryptoKeyVersions/1",
                     "kms ListCryptoKeyVersions " + key, "iam POST /v1/projects/cust-proj/serviceAccounts",
                     "storagetransfer GET /v1/velmorServiceAccounts/cust-proj"},
                    KeyGrant(key), BucketGrant("new-bucket-ses2", 4), ProjectGrant(), ProjectGrant(), ProjectGrant()}));
  // The account takes the session ID in lower case, while the ring and key names above keep it as
  // "SES2".
  const std::string online = CustomerAccount("la-ses2");
  const std::string summary = std::string(kDisabledOpening) +
                              "Session ID:\nSES2\n\nVelmor Cloud Platform Project ID:\ncust-proj\n\n"
                              "Encryption:\nCustomer-managed encryption key (CMEK)\n\n"
                              "Velmor Cloud Platform KMS Key Resource Name:\n" + key + "/cryptoKeyVersions/1\n\n"
                              "Velmor Cloud Storage Destination Bucket Name:\nnew-bucket-ses2\n\n"
                              "Velmor Cloud Storage Destination Object Bucket Prefix (optional):\nin/\n\n"
                              "Online Transfer Service Account Name:\n" + online + "\n\n"
                              "Online Transfer P4SA Name:\n" + kServiceAgent + "\n";
  const std::string appliance = "serviceAccount:" + ApplianceAccount("ses2");
  // Bucket lines print the member with its "serviceAccount:" prefix, while the project lines at
  // the end of the progress text print the bare address.
  auto bucket_line = [](const std::string& member) {
    return "\nAdded \"" + member + "\" with role \"roles/storage.admin\" to bucket \"new-bucket-ses2\"";
  };
  // The lines follow the order of the requests, but not one for one: the single storagetransfer
  // GET accounts for both service agent lines. The transfer account gets two separate project
  // grants, the log writer role and then the other three roles, which together with the agent's
  // own grant explains the three ProjectGrant pairs above.
  const std::string progress =
      std::string("\nEnabled APIs ") + kOnlineApis + " in project \"cust-proj\"" +
      "\nCreated bucket \"new-bucket-ses2\" in \"EU\"" + "\nCreated new key \"" + key + "\"" +
      "\nCreated service account \"" + online + "\" for online transfer" +
      "\nCreated RVXP P4SA: \"" + kServiceAgent + "\" in project \"cust-proj\"" +
      "\nCreated RVXP P4SA \"" + kServiceAgent + "\" for online transfer" +
      "\nAdded \"" + appliance + "\" with roles [roles/cloudkms.publicKeyViewer roles/cloudkms.cryptoKeyDecrypter] for " + key +
      bucket_line(appliance) + bucket_line(Member(kTenantAgent)) + bucket_line(Member(online)) +
      bucket_line(Member(kServiceAgent)) +
      "\nAdded \"" + kServiceAgent + "\" with roles [roles/pubsub.editor] to project \"cust-proj\"" +
      "\nAdded \"" + online + "\" with roles [roles/logging.logWriter] to project \"cust-proj\"" +
      "\nAdded \"" + online + "\" with roles [roles/storagetransfer.admin roles/pubsub.editor roles/monitoring.metricWriter] to project \"cust-proj\"";
  ExpectCompleted(r, progress, summary, "SES2");
  // The records of the service agent, of the end of the resource step and of
  // one project grant.
  const std::vector<std::string> log = LogLines();
  // The strings are spelled as std::string so that the braced list has one element type. The
  // records may stand anywhere in the log; only their text is fixed.
  for (const std::string& want :
       {std::string("INFO Created RVXP P4SA ### RVXP P4SA=") + kServiceAgent,
        std::string("INFO Resources created successfully"),
        "INFO Add project IAM ### service account=" + online +
            ", roles=[roles/storagetransfer.admin roles/pubsub.editor roles/monitoring.metricWriter], project=cust-proj"}) {
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) { return LineText(l) == want; })) << want;
  }
  world().Inspect([&](const standin::State& s) {
    EXPECT_EQ(s.buckets.at("new-bucket-ses2").location, "EU");
    EXPECT_EQ(s.buckets.at("new-bucket-ses2").storage_class, "STANDARD");
    // The key the appliance decrypts with: 4096-bit RSA with OAEP and SHA-256,
    // kept in software.
    const standin::CryptoKey& made = s.keys.at(key);
    EXPECT_EQ(made.purpose, standin::kms::CryptoKey::ASYMMETRIC_DECRYPT);
    EXPECT_EQ(made.algorithm, standin::kms::CryptoKeyVersion::RSA_DECRYPT_OAEP_4096_SHA256);
    EXPECT_EQ(made.protection_level, standin::kms::SOFTWARE);
    EXPECT_TRUE(made.policy.Binds(appliance, {"roles/cloudkms.cryptoKeyDecrypter"}));
    EXPECT_EQ(s.accounts.at(online).display_name, "Service Account for Appliance session \"SES2\" to use online transfer");
  });
}

// An edge run grants differently from an offline or online one. The bucket goes to the customer's
// transfer account and the service agent, and the appliance's own account gets nothing but the
// public key viewer role on the key. No tenant agent is passed, and none appears among the grants.
TEST_F(FullRunTest, RudireWithExistingKeyAndRegistrationAccount) {
  world().Reset([](standin::State& s) { SeedKey(s, kRing, kKey, /*enabled=*/true); });
  const RunResult r = RunFlags({"--session_id=SES3", "--appliance_type=edge", std::string("--existing_key_path=") + kVersion,
                                "--existing_bucket_name=landing-bucket", "--object_prefix=edge/"});
  std::vector<std::string> apis = kOnline;
  apis.insert(apis.end(), kCorvane.begin(), kCorvane.end());
  // The two account requests read alike, since the name travels in the body: the first makes
  // "la-ses3", the second "vke-register-sa", with the service agent asked for in between. The
  // three project grants are for the agent, the transfer account and the registration account, and
  // the transfer account's ten roles go into a single write.
  EXPECT_EQ(world().RequestLines(),
            Concat({{BucketRead("landing-bucket")}, KeyRead(kVersion), Enables(apis),
                    {"iam POST /v1/projects/cust-proj/serviceAccounts",
                     "storagetransfer GET /v1/velmorServiceAccounts/cust-proj",
                     "iam POST /v1/projects/cust-proj/serviceAccounts"},
                    KeyGrant(kKey), BucketGrant("landing-bucket", 2), ProjectGrant(), ProjectGrant(), ProjectGrant()}));
  const std::string online = CustomerAccount("la-ses3");
  const std::string registration = CustomerAccount("vke-register-sa");
  // An edge summary has a line holding only a tab after its encryption section, which the offline
  // and online summaries lack. It is part of the bytes compared.
  const std::string summary = std::string(kRudireOpening) +
                              "Session ID:\nSES3\n\nVelmor Cloud Platform Project ID:\ncust-proj\n\n"
                              "Encryption:\nCustomer-managed encryption key (CMEK)\n\n"
                              "Velmor Cloud Platform KMS Key Resource Name:\n" + kVersion + "\n\t\n\n"
                              "Velmor Cloud Storage Destination Bucket Name:\nlanding-bucket\n\n"
                              "Velmor Cloud Storage Destination Object Bucket Prefix (optional):\nedge/\n\n"
                              "Appliance Service Account Name:\n" + online + "\n\n"
                              "Corvane Cluster Registration Service Account:\n" + registration + "\n";
  std::string api_list = "[";
  // The size is 1 while only "[" is present, so the first name gets no space before it and each
  // later one does. This yields the same form as kOnlineApis, for all fourteen names.
  for (const std::string& a : apis) api_list += (api_list.size() > 1 ? " \"" : "\"") + a + ".velmorapis.com\"";
  api_list += "]";
  const std::string progress =
      "\nEnabled APIs " + api_list + " in project \"cust-proj\"" +
      "\nCreated service account \"" + online + "\" for online transfer" +
      "\nCreated RVXP P4SA: \"" + kServiceAgent + "\" in project \"cust-proj\"" +
      "\nCreated RVXP P4SA \"" + kServiceAgent + "\" for online transfer" +
      "\nCreated service account \"" + registration + "\" for Corvane cluster registration" +
      "\nAdded \"serviceAccount:" + ApplianceAccount("ses3") + "\" with roles [roles/cloudkms.publicKeyViewer] for " + kKey +
      "\nAdded \"serviceAccount:" + online + "\" with role \"roles/storage.admin\" to bucket \"landing-bucket\"" +
      "\nAdded \"serviceAccount:" + kServiceAgent + "\" with role \"roles/storage.admin\" to bucket \"landing-bucket\"" +
      "\nAdded \"" + kServiceAgent + "\" with roles [roles/pubsub.editor] to project \"cust-proj\"" +
      "\nAdded \"" + online + "\" with roles [roles/storagetransfer.admin roles/pubsub.editor roles/monitoring.metricWriter "
      "roles/vkehub.connect roles/logging.logWriter roles/monitoring.dashboardEditor "
      "roles/opsconfigmonitoring.resourceMetadata.writer roles/tarnwell.resourceMetadata.writer "
      "roles/storagetransfer.transferAgent roles/compute.viewer] to project \"cust-proj\"" +
      "\nAdded \"" + registration + "\" with roles [roles/vkehub.admin] to project \"cust-proj\"";
  ExpectCompleted(r, progress, summary, "SES3");
  // The API step's record lists the fourteen identifiers in request order.
  std::string services;
  // The log lists the names without the quotes the output puts round them, so the list is built a
  // second time.
  for (const std::string& a : apis) services += (services.empty() ? "" : " ") + a + ".velmorapis.com";
  const std::vector<std::string> log = LogLines();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [&](const std::string& l) {
                            return LineText(l) == "INFO Enabled APIs ### services=[" + services + "], Project=cust-proj";
                          }),
            1);
  world().Inspect([&](const standin::State& s) {
    // The appliance's account must stay off the bucket here, although offline and online runs do
    // bind it.
    EXPECT_FALSE(s.buckets.at(kExistingBucket).policy.Binds(Member(ApplianceAccount("ses3")), {"roles/storage.admin"}));
    EXPECT_EQ(s.accounts.at(registration).display_name, "Service Account for Corvane cluster registration");
  });
}

// The order replaces the flags: the session ID is EXP1 and not IGNORED, the summary is not the
// edge one despite the type flag, and the key comes from the order without --existing_key_path.
// Only the tenant agent is still taken from its flag.
TEST_F(FullRunTest, ExportOrderWithCustomerKey) {
  const std::string name = "projects/cust-proj/locations/us-central1/appliances/exp1";
  world().Reset([&](standin::State& s) {
    SeedKey(s, kRing, kKey, /*enabled=*/true);
    // The order supplies the session ID, the connectivity, the key version and the bucket. With
    // "onlineEnabled" false no API is enabled and no transfer account is made, and the export
    // feature is what makes the summary speak of a source bucket instead of a destination.
    s.appliances[name] = {{"name", name},
                          {"sessionId", "EXP1"},
                          {"onlineEnabled", false},
                          {"customerManagedKey", kVersion},
                          {"offlineExportFeature", {{"source", {{{"bucket", kExistingBucket}}}}}}};
  });
  const RunResult r = RunFlags({"--appliance_name=" + name, "--session_id=IGNORED", "--appliance_type=edge",
                                std::string("--tenant_rvxp_p4sa=") + kTenantAgent});
  // The order is read first, because the bucket and key to check are known only from it.
  EXPECT_EQ(world().RequestLines(),
            Concat({{"appliance GET /v1alpha1/" + name, BucketRead("landing-bucket")}, KeyRead(kVersion), KeyGrant(kKey),
                    BucketGrant("landing-bucket", 2)}));
  const std::string summary = std::string(kDisabledOpening) +
                              "Session ID:\nEXP1\n\nVelmor Cloud Platform Project ID:\ncust-proj\n\n"
                              "Encryption:\nCustomer-managed encryption key (CMEK)\n\n"
                              "Velmor Cloud Platform KMS Key Resource Name:\n" + kVersion + "\n\n"
                              "Velmor Cloud Storage Source Bucket Name:\nlanding-bucket\n\n"
                              "Velmor Cloud Storage Source Object Bucket Prefix (optional):\n\n";
  const std::string progress =
      "\nNo APIs need to be enabled in project \"cust-proj\""
      "\nAdded \"serviceAccount:" + ApplianceAccount("exp1") + "\" with roles [roles/cloudkms.publicKeyViewer] for " + kKey +
      "\nAdded \"serviceAccount:" + ApplianceAccount("exp1") + "\" with role \"roles/storage.admin\" to bucket \"landing-bucket\""
      "\nAdded \"serviceAccount:" + kTenantAgent + "\" with role \"roles/storage.admin\" to bucket \"landing-bucket\"";
  ExpectCompleted(r, progress, summary, "EXP1");
}

// Ring and key are already there under the names this session would give them, but the key's one
// version is disabled. The run takes both over, finds nothing usable in the version list and makes
// version 2. No public key is fetched on this path, unlike the one where the key is new.
TEST_F(FullRunTest, NewKeyAdoptsExistingRingAndKeyAndMakesAVersion) {
  const std::string ring = "projects/cust-proj/locations/global/keyRings/LA-SESS5-ring";
  const std::string key = ring + "/cryptoKeys/LA-SESS5-key";
  world().Reset([&](standin::State& s) { SeedKey(s, ring, key, /*enabled=*/false); });
  const RunResult r = RunFlags({"--session_id=SESS5", "--appliance_type=offline", "--create_new_cmek",
                                "--existing_bucket_name=landing-bucket", std::string("--tenant_rvxp_p4sa=") + kTenantAgent});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(world().RequestLines(),
            Concat({{BucketRead("landing-bucket"), "kms CreateKeyRing projects/cust-proj/locations/global",
                     "kms CreateCryptoKey " + ring, "kms ListCryptoKeyVersions " + key,
                     "kms CreateCryptoKeyVersion " + key},
                    KeyGrant(key), BucketGrant("landing-bucket", 2)}));
  const std::vector<nlohmann::json> requests = world().Requests();
  // Guards the indexes below: entry 0 is the bucket read, 1 the ring's creation and 2 the key's.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[1]["status"], 6);  // ALREADY_EXISTS counts as created
  EXPECT_EQ(requests[2]["status"], 6);
  // The version is announced before the key it belongs to, and the key is called existing, not
  // new.
  EXPECT_NE(r.out.find("\nCreated key version " + key + "/cryptoKeyVersions/2\nUsing existing key \"" + key + "\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(Summary("SESS5").find("\n" + key + "/cryptoKeyVersions/2\n"), std::string::npos);
}

// The fourth of fourteen enables fails: refused, or answered with an operation
// done with an error, which reads the same. The run stops there, announces
// none of the APIs enabled before it and saves no summary.
TEST_F(FullRunTest, FailedFourthEnableStopsTheRun) {
  // `faults` is the JSON handed to SetFaults, and `error` is only the tail that differs between
  // the rows; the text before it is the same for both.
  struct Case {
    const char* name;
    const char* session;
    const char* faults;
    std::string error;
  };
  // The second row is answered with HTTP 200, so the failure can be seen only in the operation's
  // body. Its code 9 is gRPC's FAILED_PRECONDITION, whose HTTP counterpart is 400, hence the
  // "Error 400" expected. Each row has its own session ID, so the check for a missing summary
  // looks at a different file name each time.
  const Case cases[] = {
      {"refused", "S6R",
       R"([{"service": "serviceusage", "path": "*/corvane.velmorapis.com:enable", "status": 403, "message": "denied"}])",
       "Error 403: denied"},
      {"done with an error", "S6E",
       R"([{"service": "serviceusage", "path": "*/corvane.velmorapis.com:enable", "status": 200,
            "body": {"name": "operations/acf.p2-4242-corvane", "done": true,
                     "error": {"code": 9, "message": "Billing account for project 4242 is not found."}}}])",
       "Error 400: Billing account for project 4242 is not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh world, as its expected request list covers one run only. The
    // fault is set after the reset and before the run.
    world().Reset();
    world().SetFaults(nlohmann::json::parse(c.faults));
    const RunResult r = RunFlags({std::string("--session_id=") + c.session, "--appliance_type=edge", "--use_vmek",
                                  "--existing_bucket_name=landing-bucket"});
    EXPECT_EQ(r.status, 1);
    // The refused request itself is on the list, as the fourth and last; the ten enables that
    // would follow are not sent.
    EXPECT_EQ(world().RequestLines(),
              Concat({{BucketRead("landing-bucket")}, Enables({"pubsub", "storagetransfer", "monitoring", "corvane"})}));
    const std::string error =
        "enable APIs in project: enable API \"corvane.velmorapis.com\" in project \"cust-proj\": " + c.error;
    // This is the entire output: the three enables that succeeded leave no line.
    EXPECT_EQ(r.out, "\nError: " + error + "\n");
    EXPECT_FALSE(HomeFileExists(std::string(c.session) + "-output.txt"));
    const std::vector<std::string> log = LogLines();
    ASSERT_FALSE(log.empty());
    // A failed run ends its log with the error record, where a finished one ends with "Exited
    // application."
    EXPECT_EQ(LineText(log.back()), "ERROR Operation could not be completed ### error=" + error);
    for (const std::string& l : log) EXPECT_EQ(l.find("Enabled APIs"), std::string::npos) << l;
  }
}

// Reading the key's policy works and writing it fails. The key is granted before the bucket, so no
// bucket policy is touched either.
TEST_F(FullRunTest, FailedKeyPolicyWriteLeavesNoSummary) {
  world().Reset([](standin::State& s) { SeedKey(s, kRing, kKey, /*enabled=*/true); });
  world().SetFaults(nlohmann::json::parse(R"([{"service": "kms", "method": "SetIamPolicy", "status": "UNAVAILABLE"}])"));
  const RunResult r = RunFlags({"--session_id=SESS7", "--appliance_type=offline", std::string("--existing_key_path=") + kVersion,
                                "--existing_bucket_name=landing-bucket", std::string("--tenant_rvxp_p4sa=") + kTenantAgent});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(world().RequestLines(),
            Concat({{BucketRead("landing-bucket")}, KeyRead(kVersion), KeyGrant(kKey)}));  // tried once
  // The message nests from the outermost step to the innermost call and names the key at two
  // levels. Only the text up to the last colon is fixed; the wording of the failure itself is left
  // open.
  const std::string prefix = std::string("\nError: granting permission on CMEK: add Velmor Cloud KMS IAM failed for key \"") +
                             kKey + "\": set policy for key \"" + kKey + "\": ";
  // The API step had already finished, so its line stands before the error.
  EXPECT_TRUE(r.out.starts_with("\nNo APIs need to be enabled in project \"cust-proj\"" + prefix)) << r.out;
  EXPECT_FALSE(HomeFileExists("SESS7-output.txt"));
}

// The summary is shown before it is saved, so a file that cannot be written
// does not take it along: the save's error follows it.
TEST_F(FullRunTest, UnwritableSummaryIsPrintedThenItsSaveFails) {
  // A directory in the file's place makes opening it for writing fail whatever rights the user
  // running the test has, which taking away write permission would not ensure for root.
  std::filesystem::create_directory(home_ + "/SESS9-output.txt");
  const RunResult r = RunFlags({"--session_id=SESS9", "--appliance_type=offline", "--use_vmek",
                                "--existing_bucket_name=landing-bucket", std::string("--tenant_rvxp_p4sa=") + kTenantAgent});
  EXPECT_EQ(r.status, 1);
  // The search text spans the end of the last progress line and the start of the summary, so it
  // also shows that nothing was printed between them.
  const size_t summary = r.out.find("to bucket \"landing-bucket\"" + std::string(kDisabledOpening));
  const size_t error = r.out.find("\n\nError: saving data on path: ");
  // Both positions are checked before they are compared: npos is the largest size_t, so a missing
  // error message would otherwise pass the "less than" test.
  ASSERT_NE(summary, std::string::npos) << r.out;
  ASSERT_NE(error, std::string::npos) << r.out;
  EXPECT_LT(summary, error) << r.out;
  EXPECT_TRUE(LineText(LogLines().back()).starts_with("ERROR Operation could not be completed ### error=saving data"));
}

// The same flags twice in one world. The first run makes the key and the transfer account and
// grants the roles; the second must find all of it, succeed, and change no policy.
TEST_F(FullRunTest, RerunAdoptsAndLeavesEveryPolicyAsTheFirstRunMadeIt) {
  const std::vector<std::string> args = {"--session_id=SES8", "--appliance_type=online", "--create_new_cmek",
                                         "--existing_bucket_name=landing-bucket",
                                         std::string("--tenant_rvxp_p4sa=") + kTenantAgent};
  const std::string key = "projects/cust-proj/locations/global/keyRings/LA-SES8-ring/cryptoKeys/LA-SES8-key";
  ASSERT_EQ(RunFlags(args).status, 0);
  // Copies taken between the runs, to be compared with the state after the second one.
  standin::Policy key_policy, bucket_policy, project_policy;
  world().Inspect([&](const standin::State& s) {
    key_policy = s.keys.at(key).policy;
    bucket_policy = s.buckets.at(kExistingBucket).policy;
    project_policy = s.projects.at(kProject).policy;
  });
  // Sets the point from which RequestLines counts, so the list below holds the second run's
  // requests alone.
  world().MarkRequests();
  const RunResult second = RunFlags(args);
  EXPECT_EQ(second.status, 0) << second.out;
  const std::string online = CustomerAccount("la-ses8");
  // The run does not ask first whether the ring, key or account exists. It tries to create each
  // again and carries on when it is already there, looking the account up after the refused
  // creation. An enabled version is listed, so none is made. Four bucket reads and three project
  // reads remain, one for each grant of the first run; index 0 picks the read out of each pair.
  EXPECT_EQ(world().RequestLines(),
            Concat({{BucketRead("landing-bucket")}, Enables(kOnline),
                    {"kms CreateKeyRing projects/cust-proj/locations/global",
                     "kms CreateCryptoKey projects/cust-proj/locations/global/keyRings/LA-SES8-ring",
                     "kms ListCryptoKeyVersions " + key, "iam POST /v1/projects/cust-proj/serviceAccounts",
                     "iam GET /v1/projects/-/serviceAccounts/la-ses8%40cust-proj.iam.velmorserviceaccount.com",
                     "storagetransfer GET /v1/velmorServiceAccounts/cust-proj"},
                    // Every role is held: each policy is read, none written.
                    {KeyGrant(key)[0]}, std::vector<std::string>(4, BucketGrant("landing-bucket", 1)[0]),
                    std::vector<std::string>(3, ProjectGrant()[0])}));
  // Turns a policy into one text line per binding, the role and then its members in stored order.
  // A doubled member, a repeated binding or a changed order would all show up as a difference.
  auto roles_and_members = [](const standin::Policy& p) {
    std::vector<std::string> out;
    for (const standin::Binding& b : p.bindings) {
      std::string line = b.role + ":";
      for (const std::string& m : b.members) line += " " + m;
      out.push_back(line);
    }
    return out;
  };
  world().Inspect([&](const standin::State& s) {
    EXPECT_EQ(roles_and_members(s.keys.at(key).policy), roles_and_members(key_policy));
    EXPECT_EQ(roles_and_members(s.buckets.at(kExistingBucket).policy), roles_and_members(bucket_policy));
    EXPECT_EQ(roles_and_members(s.projects.at(kProject).policy), roles_and_members(project_policy));
  });
  EXPECT_NE(second.out.find("\nUsing existing service account \"" + online + "\" for online transfer"),
            std::string::npos);
}

// The customer names both accounts: neither is made, the service agent is
// still asked for, and each account gets its own grants and its own line of
// the summary.
TEST_F(FullRunTest, RudireWithTheCustomersOwnAccounts) {
  const std::string mover = CustomerAccount("mover");
  const std::string registrar = CustomerAccount("registrar");
  world().Reset([&](standin::State& s) {
    // The accounts must be there before the run, because a look-up that comes ahead of the first
    // write has to find them.
    for (const std::string& account : {mover, registrar}) s.accounts[account] = {account, kProject, "", "9001"};
  });
  const RunResult r = RunFlags({"--session_id=SES9", "--appliance_type=edge", "--use_vmek",
                                "--existing_bucket_name=landing-bucket", "--existing_customer_sa=" + mover,
                                "--existing_corvane_sa=" + registrar});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> apis = kOnline;
  apis.insert(apis.end(), kCorvane.begin(), kCorvane.end());
  // The look-ups follow the bucket read and precede the enables, and no account creation appears.
  // The two bucket grants go to the mover account and the service agent; the three project grants
  // go to the agent, the mover and the registrar.
  EXPECT_EQ(world().RequestLines(),
            Concat({{BucketRead("landing-bucket"), Lookup(mover), Lookup(registrar)}, Enables(apis),
                    {"storagetransfer GET /v1/velmorServiceAccounts/cust-proj"}, BucketGrant("landing-bucket", 2),
                    ProjectGrant(), ProjectGrant(), ProjectGrant()}));
  // The prefix was not given, so its value is an empty line followed by the usual blank one: three
  // line feeds in a row where a prefix such as "edge/" would leave two after it.
  EXPECT_EQ(Summary("SES9"), std::string(kRudireOpening) +
                                 "Session ID:\nSES9\n\nVelmor Cloud Platform Project ID:\ncust-proj\n\n"
                                 "Encryption:\nVelmor-managed encryption key\n\t\n\n"
                                 "Velmor Cloud Storage Destination Bucket Name:\nlanding-bucket\n\n"
                                 "Velmor Cloud Storage Destination Object Bucket Prefix (optional):\n\n\n"
                                 "Appliance Service Account Name:\n" + mover + "\n\n"
                                 "Corvane Cluster Registration Service Account:\n" + registrar + "\n");
  world().Inspect([&](const standin::State& s) {
    const standin::Policy& bucket = s.buckets.at(kExistingBucket).policy;
    EXPECT_TRUE(bucket.Binds(Member(mover), {"roles/storage.admin"}));
    EXPECT_TRUE(bucket.Binds(Member(kServiceAgent), {"roles/storage.admin"}));
    const standin::Policy& project = s.projects.at(kProject).policy;
    EXPECT_TRUE(project.Binds(Member(kServiceAgent), {"roles/pubsub.editor"}));
    EXPECT_TRUE(project.Binds(Member(mover), {"roles/vkehub.connect"}));
    EXPECT_TRUE(project.Binds(Member(registrar), {"roles/vkehub.admin"}));
    // The two accounts must not be mixed up: the registrar's admin role may not land on the mover.
    EXPECT_FALSE(project.Binds(Member(mover), {"roles/vkehub.admin"}));
  });
}

// --appliance_type is ignored when the order is named: an order with online
// connectivity and no type flag is set up for online transfer.
TEST_F(FullRunTest, OnlineOrderWithoutATypeFlagKeepsItsOnlineSetup) {
  const std::string name = "projects/cust-proj/locations/us-central1/appliances/onl1";
  world().Reset([&](standin::State& s) {
    // An import order that carries the address other tests pass with --tenant_rvxp_p4sa, in
    // "stsAccount". No session ID or bucket flag is given either, so the run has to take these
    // from here.
    s.appliances[name] = {{"name", name},
                          {"sessionId", "ONL1"},
                          {"onlineEnabled", true},
                          {"offlineImportFeature",
                           {{"destination", {{"outputBucket", kExistingBucket}}}, {"stsAccount", kTenantAgent}}}};
  });
  const RunResult r = RunFlags({"--appliance_name=" + name, "--use_vmek"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> lines = world().RequestLines();
  // Needed before begin() + 5, which would run past the end of a shorter list. The five are the
  // order read, the bucket read and the three enables, and the enables are the proof that the run
  // was treated as online.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            Concat({{"appliance GET /v1alpha1/" + name, BucketRead(kExistingBucket)}, Enables(kOnline)}));
  // Only the end of the summary is checked, the part an offline summary does not have.
  EXPECT_TRUE(Summary("ONL1").ends_with("Online Transfer Service Account Name:\n" + CustomerAccount("la-onl1") +
                                        "\n\nOnline Transfer P4SA Name:\n" + kServiceAgent + "\n"))
      << Summary("ONL1");
}

// Flag combinations of an offline appliance whose effect only a whole run
// shows: the export flag turns the bucket into a source and leaves the key to
// encryption only; the new key's ring goes to --create_kms_loc; a new bucket
// is made in the default location. Each row: the requests, the summary byte for byte, and
// the roles the appliance holds on the key. A session ID in mixed case names
// the new ring and key as given and the appliance account in lower case.
TEST_F(FullRunTest, FlagCombinationsOfAnOfflineAppliance) {
  const std::string tenant = std::string("--tenant_rvxp_p4sa=") + kTenantAgent;
  const std::string east_ring = "projects/cust-proj/locations/us-east1/keyRings/LA-Fc2-ring";
  const std::string east_key = east_ring + "/cryptoKeys/LA-Fc2-key";
  const std::string cmek = "Encryption:\nCustomer-managed encryption key (CMEK)\n\n"
                           "Velmor Cloud Platform KMS Key Resource Name:\n";
  auto session = [](const char* id) {
    return std::string("Session ID:\n") + id + "\n\nVelmor Cloud Platform Project ID:\ncust-proj\n\n";
  };
  // The leading line feed makes the blank line after the encryption section, so the text placed
  // before it must end in exactly one. An empty prefix leaves "(optional):" followed by two line
  // feeds.
  auto buckets = [](const char* direction, const std::string& bucket, const char* prefix) {
    return std::string("\nVelmor Cloud Storage ") + direction + " Bucket Name:\n" + bucket + "\n\nVelmor Cloud Storage " +
           direction + " Object Bucket Prefix (optional):\n" + prefix + "\n";
  };
  // One row holds the flags of a run and all that is expected of it, so the loop below needs no
  // case of its own for any row.
  struct Case {
    const char* session;
    std::vector<std::string> args;
    std::vector<std::string> requests;
    std::string summary;
    std::string key;         // the key the appliance is granted roles on, or ""
    bool decrypter = false;  // whether it may decrypt with it
    std::string bucket;      // the bucket the appliance is granted on
    const char* bucket_loc;  // the location it was created in, or nullptr when adopted
    std::vector<std::string> records;  // log records of the steps the run must hold
  };
  // The type is written "offline", "Offline" and "OFFLINE" in turn, so the rows also show that its
  // case does not matter. Both adopted buckets have nullptr as their location; only FC3 makes a
  // bucket, and without --create_bucket_loc it lands in "US".
  const Case cases[] = {
      {"FC1",
       {"--session_id=FC1", "--appliance_type=offline", "--export_session", std::string("--existing_key_path=") + kVersion,
        "--existing_bucket_name=landing-bucket", "--object_prefix=out/", tenant},
       Concat({{BucketRead("landing-bucket")}, KeyRead(kVersion), KeyGrant(kKey), BucketGrant("landing-bucket", 2)}),
       std::string(kDisabledOpening) + session("FC1") + cmek + kVersion + "\n" + buckets("Source", "landing-bucket", "out/"),
       kKey, false, kExistingBucket, nullptr,
       {"INFO Add KMS IAM policy ### service acc=serviceAccount:" + ApplianceAccount("fc1") + ", key=" + kKey +
            ", roles=[roles/cloudkms.publicKeyViewer]",
        "INFO Add bucket IAM ### service account=serviceAccount:" + ApplianceAccount("fc1") +
            ", role=roles/storage.admin, bucket=landing-bucket"}},
      {"Fc2",
       {"--session_id=Fc2", "--appliance_type=Offline", "--create_new_cmek", "--create_kms_loc=us-east1",
        "--existing_bucket_name=landing-bucket", tenant},
       Concat({{BucketRead("landing-bucket"), "kms CreateKeyRing projects/cust-proj/locations/us-east1",
                "kms CreateCryptoKey " + east_ring,
                "kms GetPublicKey " + east_key + "/cryptoKeyVersions/1", "kms ListCryptoKeyVersions " + east_key},
               KeyGrant(east_key), BucketGrant("landing-bucket", 2)}),
       std::string(kDisabledOpening) + session("Fc2") + cmek + east_key + "/cryptoKeyVersions/1\n" +
           buckets("Destination", "landing-bucket", ""),
       east_key, true, kExistingBucket, nullptr,
       {"INFO Creating new key ### session id=Fc2, ring name=LA-Fc2-ring, key name=LA-Fc2-key, loc=us-east1, "
        "projID=cust-proj",
        "INFO Created new key ### keyPath=" + east_key + ", versionPath=" + east_key + "/cryptoKeyVersions/1"}},
      {"FC3",
       {"--session_id=FC3", "--appliance_type=OFFLINE", "--use_vmek", "--create_bucket_name=new-fc3", tenant},
       Concat({{BucketRead("new-fc3"), "storage POST /storage/v1/b"}, BucketGrant("new-fc3", 2)}),
       std::string(kDisabledOpening) + session("FC3") + "Encryption:\nVelmor-managed encryption key\n" +
           buckets("Destination", "new-fc3", ""),
       "", false, "new-fc3", "US", {"INFO Created bucket ### bucket name=new-fc3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    // The same key is seeded for each row, although only FC1 names it; the other two must run
    // without sending it a request.
    world().Reset([](standin::State& s) { SeedKey(s, kRing, kKey, /*enabled=*/true); });
    const RunResult r = RunFlags(c.args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(world().RequestLines(), c.requests);
    EXPECT_EQ(Summary(c.session), c.summary);
    // The progress lines are not compared here, only that the output ends with the summary.
    EXPECT_TRUE(r.out.ends_with(c.summary + "\n")) << r.out;
    // Session "Fc2" is expected as "la-fc2" here, while its ring above is "LA-Fc2-ring".
    const std::string appliance = "serviceAccount:" + ApplianceAccount(core::AsciiLower(c.session));
    world().Inspect([&](const standin::State& s) {
      if (!c.key.empty()) {
        const standin::Policy& p = s.keys.at(c.key).policy;
        EXPECT_TRUE(p.Binds(appliance, {"roles/cloudkms.publicKeyViewer"}));
        // Compared with the row's value and not just asserted true, so that FC1 fails if the
        // appliance gains the right to decrypt.
        EXPECT_EQ(p.Binds(appliance, {"roles/cloudkms.cryptoKeyDecrypter"}), c.decrypter);
      }
      const auto bucket = s.buckets.find(c.bucket);
      // Keeps the lines below from using end(). A fatal failure inside the lambda leaves the
      // lambda only, not the test.
      ASSERT_NE(bucket, s.buckets.end());
      EXPECT_TRUE(bucket->second.policy.Binds(appliance, {"roles/storage.admin"}));
      // Comparing a string with a null pointer is undefined, so rows that adopt a bucket skip the
      // location.
      if (c.bucket_loc) {
        EXPECT_EQ(bucket->second.location, c.bucket_loc);
      }
    });
    // The last step's record names the summary (its line feeds escaped, so
    // the record stays one line) and the file it was saved to.
    std::string escaped;
    // Each line feed becomes the two characters backslash and n; the rest is copied as it is.
    for (char ch : c.summary) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    const std::vector<std::string> log = LogLines();
    for (const std::string& want : c.records) {
      EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) { return LineText(l) == want; }))
          << want;
    }
    ASSERT_GE(log.size(), 2u);
    // The last record is the one for leaving the application, so the summary's record is the one
    // before it. The size check above keeps size() - 2 from wrapping round.
    const std::string done = LineText(log[log.size() - 2]);
    EXPECT_TRUE(done.starts_with("INFO Cloud setup is completed ### ")) << done;
    EXPECT_NE(done.find("Output=" + escaped), std::string::npos) << done;
    EXPECT_NE(done.find("Output logs=" + home_ + "/" + c.session + "-output.txt"), std::string::npos) << done;
  }
  // Each run's records of its API step and of its summary's type.
  const std::vector<std::string> log = LogLines();
  for (const std::string want : {"INFO No APIs needed to be enabled ### Project=cust-proj",
                                 "INFO Formatting output for display ### ApplianceType=Rezeza Appliance with Disabled "
                                 "connectivity"}) {
    // Three, one for each row: the log is not cleared between runs, so it now holds the records of
    // the whole loop.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return LineText(l) == want; }), 3)
        << want;
  }
}

}  // namespace
}  // namespace e2e
