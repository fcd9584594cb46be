// The resource step in process against the cloud stand-in, one table over
// what it makes or adopts for each appliance type, key choice and account
// choice (the record it hands on, the requests, the progress lines and the
// log records), and one over the chain of texts each of its failures ends
// the step with, nothing being asked for after it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "offline/customer_onboard/prendix/e2e/step_fixture.h"
#include "offline/customer_onboard/prendix/setup/step_capture.h"
#include "offline/customer_onboard/prendix/setup/steps.h"

namespace prendix {
namespace resource_step {
namespace {

// The names below are built from this ID: it keeps its case in "LA-SES1-ring" and "LA-SES1-key"
// but is lower-cased in the account "la-ses1". Changing it means changing those constants and the
// expected texts that spell it out.
constexpr char kSession[] = "SES1";
constexpr char kRing[] = "projects/cust-proj/locations/us-east1/keyRings/LA-SES1-ring";
constexpr char kNewKey[] = "projects/cust-proj/locations/us-east1/keyRings/LA-SES1-ring/cryptoKeys/LA-SES1-key";
constexpr char kOnline[] = "la-ses1@cust-proj.iam.velmorserviceaccount.com";
// Unlike the online account, this one has no session ID in its name, so runs for different
// sessions in one project meet the same account.
constexpr char kRegistration[] = "vke-register-sa@cust-proj.iam.velmorserviceaccount.com";
// This and the next are accounts the customer already has. Their names differ from those the step
// would make, so a row shows which of the two was handed on.
constexpr char kMover[] = "mover@cust-proj.iam.velmorserviceaccount.com";
constexpr char kRegistrar[] = "registrar@cust-proj.iam.velmorserviceaccount.com";

// What one call of the step left: its answer, what it printed and logged, and
// the requests.
struct Outcome {
  // Create fills all the fields; the text "not run" is seen only in an Outcome built without it.
  core::Result<perm::Resources> res = core::New("not run");
  std::string out;
  std::vector<std::string> records;
  std::vector<std::string> requests;
};

class ResourceStepTest : public e2e::StepTest {
 protected:
  // The step for `f`, the new key's location being us-east1 (the setting
  // itself is left empty: the step takes the location it is given).
  Outcome Create(const perm::Flags& f) {
    // Output and records come from the capture, but the requests are read from the world once the
    // step has returned. The world has to be reset before each call for that list to match one run
    // alone.
    auto [res, captured] = Capture([&] { return CreateResources(ctx_, f, client_, e2e::kProject, "us-east1"); });
    return Outcome{std::move(res), std::move(captured.out), std::move(captured.records), world_.RequestLines()};
  }
};

// The settings every row starts from.
perm::Flags Base() { return e2e::OfflineWithProviderKey(kSession); }

// The project may ask for its storage-transfer service agent once that API
// is enabled, as the run's first step does.
void TransferEnabled(standin::State& s) {
  // at() throws for a project the state lacks, so this works only on a state that already holds
  // the project. Rows that fetch the service agent need this seed.
  s.projects.at(e2e::kProject).enabled_services.insert("storagetransfer.velmorapis.com");
}

std::string Field(const std::string& name, const std::string& value) { return name + "=" + value; }

// "Resources{...}": every field of the record by name, so that a row shows
// which one went astray.
std::vector<std::string> Fields(const perm::Resources& r) {
  return {Field("Bucket", r.Bucket), Field("Key.Path", r.Key ? r.Key->Path : "<none>"),
          Field("Key.VersionPath", r.Key ? r.Key->VersionPath : "<none>"), Field("ServiceAccount", r.ServiceAccount),
          Field("RVXPP4SA", r.RVXPP4SA), Field("CorvaneRegistrationSA", r.CorvaneRegistrationSA)};
}

// What the step makes or adopts, row by row: the record it hands on, the
// requests in order, standard output whole, and records it must write.
TEST_F(ResourceStepTest, WhatEachChoiceMakesOrAdopts) {
  const std::string key = e2e::kKey;
  const std::string agent = e2e::kServiceAgent;
  // Fetching the agent prints two lines, one for the project and one for the online transfer. Each
  // text starts with its line break, so pieces can be joined in the order the step prints them.
  const std::string agent_lines = "\nCreated RVXP P4SA: \"" + agent + "\" in project \"cust-proj\"" +
                                  "\nCreated RVXP P4SA \"" + agent + "\" for online transfer";
  const std::string agent_get = "storagetransfer GET /v1/velmorServiceAccounts/cust-proj";
  const std::string account_post = "iam POST /v1/projects/cust-proj/serviceAccounts";
  // Builds the request line for reading an account by its email, with the "@" percent-encoded as
  // in the path: "mover@cust-proj..." becomes "mover%40cust-proj...". The email must contain an
  // "@".
  auto lookup = [](const std::string& email) {
    return "iam GET /v1/projects/-/serviceAccounts/" + email.substr(0, email.find('@')) + "%40" +
           email.substr(email.find('@') + 1);
  };
  // Returns a seed that puts an account in place as if an earlier run had made it. The email is
  // captured by value because the returned function outlives this call's parameter.
  auto account = [](const std::string& email) {
    return [email](standin::State& s) {
      s.accounts[email] = {email, e2e::kProject, "made earlier", "9001"};
    };
  };
  struct Row {
    const char* name;
    // Applied on top of Base, so a row states only what differs from an offline run with the
    // provider's key and an existing bucket.
    std::function<void(perm::Flags&)> set;
    // May be null, for a row that needs nothing beyond the world's own starting state.
    std::function<void(standin::State&)> seed;
    perm::Resources want;
    // Compared as a whole and in order, so an extra, missing or reordered request fails the row.
    std::vector<std::string> requests;
    std::string out;
    // Only these are looked for, wherever they stand; other records do not fail the row. An empty
    // list still leaves the check on the last record.
    std::vector<std::string> records;
  };
  // The last three arguments are all strings, so swapping two would compile. The order is online
  // account, service agent, registration account, as in Fields.
  auto resources = [](const char* bucket, std::optional<perm::Key> k, std::string online, std::string p4sa,
                      std::string registration) {
    return perm::Resources{bucket, std::move(k), std::move(online), std::move(p4sa), std::move(registration)};
  };
  const std::string new_key_version = std::string(kNewKey) + "/cryptoKeyVersions/1";
  // The rows go through bucket choices first, then key choices, then accounts for each appliance
  // type.
  const Row rows[] = {
      {"offline, provider key, existing bucket: nothing to make", [](perm::Flags&) {}, nullptr,
       resources("landing-bucket", std::nullopt, "", "", ""), {}, "", {"INFO Resources created successfully"}},
      {"a new bucket wins over an existing name",
       [](perm::Flags& f) {
         // Base leaves its existing bucket name set, so both names are present here and the record
         // shows which one is taken.
         f.CreateBucketName = "new-b-ses1";
         f.CreateBucketLoc = "EU";
       },
       nullptr, resources("new-b-ses1", std::nullopt, "", "", ""), {"storage POST /storage/v1/b"},
       "\nCreated bucket \"new-b-ses1\" in \"EU\"", {"INFO Created bucket ### bucket name=new-b-ses1"}},
      {"a new bucket name the project holds is adopted",
       [](perm::Flags& f) {
         // The existing name is cleared so that "landing-bucket" in the result can come only from
         // the new name. The creation is still tried first, and the project's buckets are listed
         // after it is turned down.
         f.ExistingBucketName.clear();
         f.CreateBucketName = e2e::kExistingBucket;
         f.CreateBucketLoc = "EU";
       },
       nullptr, resources("landing-bucket", std::nullopt, "", "", ""),
       {"storage POST /storage/v1/b", "storage GET /storage/v1/b"}, "\nUsing existing bucket \"landing-bucket\"",
       {"INFO Using existing bucket ### bucket name=landing-bucket"}},
      {"an existing key version is used as named, unread",
       [](perm::Flags& f) {
         // Base chooses the provider's key, so it has to be switched off for another key choice to
         // be seen.
         f.UseVMEK = false;
         // The key's own path is derived from the version's path, so the record carries both
         // without a request.
         f.ExistingKeyPath = e2e::kVersion;
       },
       nullptr, resources("landing-bucket", perm::Key{e2e::kKey, e2e::kVersion}, "", "", ""), {}, "", {}},
      {"a key named without a version: its highest enabled one",
       [](perm::Flags& f) {
         f.UseVMEK = false;
         f.ExistingKeyPath = e2e::kKey;
       },
       [](standin::State& s) {
         // Version 11 is the highest but disabled, which leaves 2 and 10. The answer 10 also shows
         // that versions are compared as numbers: as text, "2" would sort after "10".
         e2e::SeedDecryptKey(s, "projects/cust-proj/locations/global/keyRings/ring1", e2e::kKey,
                             {{"2", true}, {"10", true}, {"11", false}});
       },
       resources("landing-bucket", perm::Key{e2e::kKey, key + "/cryptoKeyVersions/10"}, "", "", ""),
       {"kms ListCryptoKeyVersions " + key}, "", {}},
      {"a key named without an enabled version gets one",
       [](perm::Flags& f) {
         f.UseVMEK = false;
         f.ExistingKeyPath = e2e::kKey;
       },
       [](standin::State& s) {
         // The only version is disabled, so the list has nothing to offer and a version is
         // created. It gets number 2, as 1 is taken.
         e2e::SeedDecryptKey(s, "projects/cust-proj/locations/global/keyRings/ring1", e2e::kKey, {{"1", false}});
       },
       resources("landing-bucket", perm::Key{e2e::kKey, key + "/cryptoKeyVersions/2"}, "", "", ""),
       {"kms ListCryptoKeyVersions " + key, "kms CreateCryptoKeyVersion " + key},
       "\nCreated key version " + key + "/cryptoKeyVersions/2",
       {"INFO Creating a key version ### keyPath=" + key,
        "INFO Created a key version ### newKeyVersion=" + key + "/cryptoKeyVersions/2"}},
      {"a new key in the location the step is given",
       [](perm::Flags& f) {
         // Four requests are expected in order: ring, key, public key, versions. The public key is
         // read to learn that version 1 is ready, and the list then supplies the version path for
         // the record.
         f.UseVMEK = false;
         f.CreateNewKey = true;
       },
       nullptr, resources("landing-bucket", perm::Key{kNewKey, new_key_version}, "", "", ""),
       {"kms CreateKeyRing projects/cust-proj/locations/us-east1", std::string("kms CreateCryptoKey ") + kRing,
        "kms GetPublicKey " + new_key_version, std::string("kms ListCryptoKeyVersions ") + kNewKey},
       std::string("\nCreated new key \"") + kNewKey + "\"",
       {"INFO Creating new key ### session id=SES1, ring name=LA-SES1-ring, key name=LA-SES1-key, loc=us-east1, "
        "projID=cust-proj",
        std::string("INFO Created new key ### keyPath=") + kNewKey + ", versionPath=" + new_key_version}},
      {"a new key whose ring and key an earlier run made",
       [](perm::Flags& f) {
         // Ring and key exist already, yet both creations are still requested and their refusal is
         // taken as adoption. There is no wait on a public key, and the version comes from the
         // list, here 3 rather than 1.
         f.UseVMEK = false;
         f.CreateNewKey = true;
       },
       [](standin::State& s) { e2e::SeedDecryptKey(s, kRing, kNewKey, {{"3", true}}); },
       resources("landing-bucket", perm::Key{kNewKey, std::string(kNewKey) + "/cryptoKeyVersions/3"}, "", "", ""),
       {"kms CreateKeyRing projects/cust-proj/locations/us-east1", std::string("kms CreateCryptoKey ") + kRing,
        std::string("kms ListCryptoKeyVersions ") + kNewKey},
       std::string("\nUsing existing key \"") + kNewKey + "\"",
       {std::string("INFO Using existing key ### keyPath=") + kNewKey + ", versionPath=" + kNewKey +
            "/cryptoKeyVersions/3"}},
      {"the provider's key wins over a new key", [](perm::Flags& f) { f.CreateNewKey = true; }, nullptr,
       resources("landing-bucket", std::nullopt, "", "", ""), {}, "", {}},
      {"online: the online account is made and the service agent fetched",
       [](perm::Flags& f) { f.ApplianceType = perm::Appliance(perm::kEnabled); }, TransferEnabled,
       resources("landing-bucket", std::nullopt, kOnline, agent, ""), {account_post, agent_get},
       "\nCreated service account \"" + std::string(kOnline) + "\" for online transfer" + agent_lines,
       {"INFO Created RVXP P4SA ### RVXP P4SA=" + agent}},
      {"online with the customer's own account: only the service agent",
       [](perm::Flags& f) {
         f.ApplianceType = perm::Appliance(perm::kEnabled);
         // With an account supplied, neither an account creation nor a look-up is expected; the
         // given email goes into the record unchanged.
         f.ExistingCustServiceAcc = kMover;
       },
       TransferEnabled, resources("landing-bucket", std::nullopt, kMover, agent, ""), {agent_get}, agent_lines, {}},
      {"online: an earlier run's online account is adopted",
       [](perm::Flags& f) { f.ApplianceType = perm::Appliance(perm::kEnabled); },
       [&](standin::State& s) {
         // Two seeds are combined: the service agent needs the API enabled, and the account must
         // exist for the creation to be refused. The look-up then falls between the creation and
         // the agent's request.
         TransferEnabled(s);
         account(kOnline)(s);
       },
       resources("landing-bucket", std::nullopt, kOnline, agent, ""), {account_post, lookup(kOnline), agent_get},
       "\nUsing existing service account \"" + std::string(kOnline) + "\" for online transfer" + agent_lines, {}},
      {"Rudire: both accounts made",
       [](perm::Flags& f) { f.ApplianceType = perm::Appliance(perm::kRudire); }, TransferEnabled,
       resources("landing-bucket", std::nullopt, kOnline, agent, kRegistration),
       {account_post, agent_get, account_post},
       "\nCreated service account \"" + std::string(kOnline) + "\" for online transfer" + agent_lines +
           "\nCreated service account \"" + kRegistration + "\" for Corvane cluster registration",
       {}},
      {"Rudire with both accounts given: only the service agent",
       [](perm::Flags& f) {
         f.ApplianceType = perm::Appliance(perm::kRudire);
         f.ExistingCustServiceAcc = kMover;
         // Both account fields are set, so the agent's request is the only one left. It is made
         // whether or not the accounts were given.
         f.ExistingCorvaneSA = kRegistrar;
       },
       TransferEnabled, resources("landing-bucket", std::nullopt, kMover, agent, kRegistrar), {agent_get},
       agent_lines, {}},
      {"Rudire: an earlier run's registration account is adopted",
       [](perm::Flags& f) {
         f.ApplianceType = perm::Appliance(perm::kRudire);
         // Supplying the online account leaves a single account creation, the one for
         // registration. It comes after the agent's request, and the look-up follows it.
         f.ExistingCustServiceAcc = kMover;
       },
       [&](standin::State& s) {
         TransferEnabled(s);
         account(kRegistration)(s);
       },
       resources("landing-bucket", std::nullopt, kMover, agent, kRegistration),
       {agent_get, account_post, lookup(kRegistration)},
       agent_lines + "\nUsing existing service account \"" + kRegistration + "\" for Corvane cluster registration",
       {}},
      {"a type text of none of the three kinds makes no account",
       [](perm::Flags& f) { f.ApplianceType = perm::Appliance("rezeza appliance with enabled connectivity"); },
       TransferEnabled, resources("landing-bucket", std::nullopt, "", "", ""), {}, "", {}},
  };
  for (const Row& r : rows) {
    // Adds the row's name to each failure message below, since the checks share the same lines for
    // all rows.
    SCOPED_TRACE(r.name);
    world_.Reset(r.seed);
    // Flags are built anew for each row, as `set` changes them in place and a leftover would alter
    // the next row.
    perm::Flags f = Base();
    r.set(f);
    const Outcome o = Create(f);
    // Comes before the record is read, since a failed result holds none. An ASSERT leaves the
    // whole test function, so a failure here also skips the rows that follow.
    ASSERT_TRUE(o.res.ok()) << o.res.error().Message();
    // Compared as named strings rather than as records, so a mismatch prints the fields
    // themselves.
    EXPECT_EQ(Fields(*o.res), Fields(r.want));
    EXPECT_EQ(o.requests, r.requests);
    EXPECT_EQ(o.out, r.out);
    for (const std::string& record : r.records) EXPECT_TRUE(HasRecord(o.records, record)) << record;
    // back() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(o.records.empty());
    // The closing record must be the last one, which also shows that nothing was logged after
    // success.
    EXPECT_EQ(o.records.back(), "INFO Resources created successfully");
  }
}

// What the step makes is made as asked: the bucket in its location with the
// standard class, the key for asymmetric decryption with 4096-bit RSA OAEP
// and SHA-256 in software, each account with its display name.
TEST_F(ResourceStepTest, MadeThingsCarryTheirAttributes) {
  world_.Reset(TransferEnabled);
  perm::Flags f = Base();
  // This type is the one for which the step makes both accounts, so with a new bucket and a new
  // key a single run makes everything checked below.
  f.ApplianceType = perm::Appliance(perm::kRudire);
  f.CreateBucketName = "new-b-ses1";
  // Differs from the key's location, which Create fixes at us-east1, so a mix-up of the two
  // locations would show.
  f.CreateBucketLoc = "ASIA";
  f.UseVMEK = false;
  f.CreateNewKey = true;
  const Outcome o = Create(f);
  ASSERT_TRUE(o.res.ok()) << o.res.error().Message();
  world_.Inspect([](const standin::State& s) {
    const standin::Bucket& bucket = s.buckets.at("new-b-ses1");
    EXPECT_EQ(bucket.project, e2e::kProject);
    EXPECT_EQ(bucket.location, "ASIA");
    EXPECT_EQ(bucket.storage_class, "STANDARD");
    const standin::CryptoKey& key = s.keys.at(kNewKey);
    EXPECT_EQ(key.purpose, standin::kms::CryptoKey::ASYMMETRIC_DECRYPT);
    EXPECT_EQ(key.algorithm, standin::kms::CryptoKeyVersion::RSA_DECRYPT_OAEP_4096_SHA256);
    EXPECT_EQ(key.protection_level, standin::kms::SOFTWARE);
    // The session ID stands quoted in this text and in its original case, unlike in the account's
    // email.
    EXPECT_EQ(s.accounts.at(kOnline).display_name, "Service Account for Appliance session \"SES1\" to use online transfer");
    EXPECT_EQ(s.accounts.at(kRegistration).display_name, "Service Account for Corvane cluster registration");
  });
}

// Each failure ends the step with its chain of texts, from the step's own
// words to the service's; nothing is asked for after the failed request, and
// what was made before it was announced.
TEST_F(ResourceStepTest, EachFailureEndsTheStepWithItsChainOfTexts) {
  const std::string key = e2e::kKey;
  const std::string agent_get = "storagetransfer GET /v1/velmorServiceAccounts/cust-proj";
  const std::string account_post = "iam POST /v1/projects/cust-proj/serviceAccounts";
  const std::string new_key = kNewKey;
  struct Row {
    const char* name;
    std::function<void(perm::Flags&)> set;
    std::function<void(standin::State&)> seed;
    // A JSON list of faults, each naming a service and mostly a method, with the status and
    // message to answer with. The kms faults carry a gRPC status name, the others an HTTP number.
    // "[]" sets none, for a failure the step finds by itself.
    const char* faults;
    // The full text, compared exactly, so a change to the wording at one level of the chain shows
    // up here.
    std::string error;
    std::vector<std::string> requests;
    // What was announced before the failure; it is empty where the first thing to be made is the
    // one that fails.
    std::string out;
  };
  auto new_key_flags = [](perm::Flags& f) {
    f.UseVMEK = false;
    f.CreateNewKey = true;
  };
  auto online = [](perm::Flags& f) { f.ApplianceType = perm::Appliance(perm::kEnabled); };
  // The requests of a new key up to the wait for its first version. Rows that fail at or after
  // that wait build on this list.
  const std::vector<std::string> key_made = {"kms CreateKeyRing projects/cust-proj/locations/us-east1",
                                             std::string("kms CreateCryptoKey ") + kRing,
                                             "kms GetPublicKey " + new_key + "/cryptoKeyVersions/1"};
  // Takes `lines` by value, so appending leaves key_made as it was for the other rows.
  auto plus = [](std::vector<std::string> lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  // The innermost part of the service agent's error. The row's fault names no method and lasts, so
  // the step tries 10 times, the request list holds 10 equal lines, and this text from the last
  // attempt closes the chain.
  const std::string agent_refused = "get RVXP P4SA (project ID \"cust-proj\"): Error 403: denied";
  // The faults are placed one step further along from row to row, so the expected requests grow
  // with them. The look-up row needs two: a 409 on the creation leads to the look-up, and the 500
  // there ends the step.
  const Row rows[] = {
      {"the bucket",
       [](perm::Flags& f) {
         f.CreateBucketName = "new-b-ses1";
         f.CreateBucketLoc = "EU";
       },
       nullptr, R"([{"service": "storage", "method": "POST", "status": 403, "message": "no"}])",
       "creating bucket create bucket(\"new-b-ses1\") at location \"EU\": Error 403: no, invalid",
       {"storage POST /storage/v1/b"}, ""},
      {"the new key's ring", new_key_flags, nullptr,
       R"([{"service": "kms", "method": "CreateKeyRing", "status": "PERMISSION_DENIED", "message": "no"}])",
       "creating cloud kms key: Create Key Ring \"LA-SES1-ring\": rpc error: code = PERMISSION_DENIED desc = no",
       {"kms CreateKeyRing projects/cust-proj/locations/us-east1"}, ""},
      {"the new key", new_key_flags, nullptr,
       R"([{"service": "kms", "method": "CreateCryptoKey", "status": "RESOURCE_EXHAUSTED", "message": "quota"}])",
       "creating cloud kms key: create key: rpc error: code = RESOURCE_EXHAUSTED desc = quota",
       {"kms CreateKeyRing projects/cust-proj/locations/us-east1", std::string("kms CreateCryptoKey ") + kRing}, ""},
      {"the wait for the new key's first version", new_key_flags, nullptr,
       R"([{"service": "kms", "method": "GetPublicKey", "status": "PERMISSION_DENIED", "message": "no"}])",
       "creating cloud kms key: checking for key creation status: rpc error: code = PERMISSION_DENIED desc = no",
       key_made, ""},
      {"the new key's versions", new_key_flags, nullptr,
       R"([{"service": "kms", "method": "ListCryptoKeyVersions", "status": "UNAVAILABLE", "message": "down"}])",
       "creating cloud kms key: fetching versions for key \"" + new_key +
           "\": list enabled key versions: rpc error: code = UNAVAILABLE desc = down",
       plus(key_made, {"kms ListCryptoKeyVersions " + new_key}), ""},
      {"the version an earlier run's key lacks", new_key_flags,
       [](standin::State& s) { e2e::SeedDecryptKey(s, kRing, kNewKey, {{"1", false}}); },
       R"([{"service": "kms", "method": "CreateCryptoKeyVersion", "status": "PERMISSION_DENIED", "message": "no"}])",
       "creating cloud kms key: fetching versions for key \"" + new_key +
           "\": creating key version: rpc error: code = PERMISSION_DENIED desc = no",
       {"kms CreateKeyRing projects/cust-proj/locations/us-east1", std::string("kms CreateCryptoKey ") + kRing,
        "kms ListCryptoKeyVersions " + new_key, "kms CreateCryptoKeyVersion " + new_key},
       ""},
      {"the versions of a key named without one",
       [](perm::Flags& f) {
         f.UseVMEK = false;
         f.ExistingKeyPath = e2e::kKey;
       },
       nullptr,
       R"([{"service": "kms", "method": "ListCryptoKeyVersions", "status": "UNAVAILABLE", "message": "down"}])",
       "fetching versions for key \"" + key + "\": list enabled key versions: rpc error: code = UNAVAILABLE desc = down",
       {"kms ListCryptoKeyVersions " + key}, ""},
      {"an existing key path without a \"/\"",
       [](perm::Flags& f) {
         // The path has no "/" to split a key from a version, so the step refuses it before
         // sending a request; hence no fault and no expected requests.
         f.UseVMEK = false;
         f.ExistingKeyPath = "key-version-7";
       },
       nullptr, "[]", "existing key path \"key-version-7\" is not a key version resource name", {}, ""},
      {"the online account", online, TransferEnabled,
       R"([{"service": "iam", "method": "POST", "status": 403, "message": "no"}])",
       "creating service account in \"cust-proj\" for online transfer: creating account \"la-ses1\" in project "
       "\"cust-proj\": Error 403: no",
       {account_post}, ""},
      {"the look-up of an earlier run's online account", online, TransferEnabled,
       R"([{"service": "iam", "method": "POST", "status": 409, "message": "exists"},
           {"service": "iam", "method": "GET", "status": 500, "message": "down"}])",
       "creating service account in \"cust-proj\" for online transfer: getting account \"" + std::string(kOnline) +
           "\": Error 500: down",
       {account_post, "iam GET /v1/projects/-/serviceAccounts/la-ses1%40cust-proj.iam.velmorserviceaccount.com"}, ""},
      {"the service agent", online, TransferEnabled,
       R"([{"service": "storagetransfer", "status": 403, "message": "denied"}])",
       "creating RVXP P4SA: get RVXP P4SA: retry CreateRVXPP4SA failed 10 times: retry budget exhausted (10 "
       "attempts): " +
           agent_refused,
       plus({account_post}, std::vector<std::string>(10, agent_get)),
       "\nCreated service account \"" + std::string(kOnline) + "\" for online transfer"},
      {"the registration account",
       [](perm::Flags& f) {
         f.ApplianceType = perm::Appliance(perm::kRudire);
         // With the online account given, the first iam POST is the one for registration, so the
         // fault lands there. The agent has been fetched by then, and its two lines are expected
         // in the output.
         f.ExistingCustServiceAcc = kMover;
       },
       TransferEnabled, R"([{"service": "iam", "method": "POST", "status": 403, "message": "no"}])",
       "creating service account in \"cust-proj\" for corvane cluster registration: creating account "
       "\"vke-register-sa\" in project \"cust-proj\": Error 403: no",
       {agent_get, account_post},
       std::string("\nCreated RVXP P4SA: \"") + e2e::kServiceAgent + "\" in project \"cust-proj\"" +
           "\nCreated RVXP P4SA \"" + e2e::kServiceAgent + "\" for online transfer"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    world_.Reset(r.seed);
    // Set before the step runs and for each row, including those with "[]", so that a row runs
    // under its own faults.
    world_.SetFaults(nlohmann::json::parse(r.faults));
    perm::Flags f = Base();
    r.set(f);
    const Outcome o = Create(f);
    // The error may be read only from a failed result, so this must hold before the next line.
    ASSERT_FALSE(o.res.ok());
    EXPECT_EQ(o.res.error().Message(), r.error);
    // An exact match is what proves that the step stopped: a request sent after the failed one
    // would make the list longer.
    EXPECT_EQ(o.requests, r.requests);
    EXPECT_EQ(o.out, r.out);
    // The closing record of a successful run must not appear, even where part of the work was done
    // before the failure.
    EXPECT_FALSE(HasRecord(o.records, "INFO Resources created successfully"));
  }
}

}  // namespace
}  // namespace resource_step
}  // namespace prendix
