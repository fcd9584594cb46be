// Key-management operations against the cloud stand-in, with a fake clock so
// the wait for a new key's first version never sleeps.
#include "offline/common/kms/kms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/format.h"
#include "offline/customer_onboard/prendix/e2e/step_fixture.h"
#include "offline/customer_onboard/prendix/setup/step_capture.h"
#include "util/retry/backoff.h"

namespace kms {
namespace {

using std::chrono::seconds;

// The three names nest, each extending the one before. Their last parts have to agree with the
// "r1" passed to CreateKeyRing and the KeyID in Param(), because the tests build the expected
// request lines and version names from them.
constexpr char kRingParent[] = "projects/cust-proj/locations/global";
constexpr char kRing[] = "projects/cust-proj/locations/global/keyRings/r1";
constexpr char kKey[] = "projects/cust-proj/locations/global/keyRings/r1/cryptoKeys/k1";

// The base fixture supplies the context, the client, world_ and clock_. The tests drive the real
// functions through client_, then read what was asked from world_'s request lines and how long was
// waited from clock_. Faults and pending polls are set on world_ before the call under test.
class KmsTest : public e2e::StepTest {
 protected:
  // A key that meets each condition of kDecryptKeyFilter. Tests that need another kind change one
  // field of the returned copy.
  CreateKeyParam Param() const {
    CreateKeyParam p;
    p.Purpose = v1::CryptoKey::ASYMMETRIC_DECRYPT;
    p.Algorithm = v1::CryptoKeyVersion::RSA_DECRYPT_OAEP_4096_SHA256;
    p.ProtectionLevel = v1::SOFTWARE;
    p.KeyRingPath = kRing;
    p.KeyID = "k1";
    return p;
  }
  // Counts whole-line matches, so the text must carry the service, the method and the full
  // resource name: "kms GetPublicKey <version name>".
  int Count(const std::string& line) const {
    const auto lines = world_.RequestLines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
};

TEST_F(KmsTest, NewKeyIsPolledUntilItsFirstVersionIsEnabled) {
  // Three polls find the version pending and the fourth succeeds, which is why four requests and
  // three waits are expected below.
  world_.SetKeyEnablePolls(3);
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(CreateKeyRing(ctx_, *client_.KMS, kRingParent, "r1"));
  ASSERT_FALSE(CreateKey(ctx_, *client_.KMS, /*asymmetric=*/true, Param(), /*wait=*/true));
  EXPECT_EQ(Count("kms GetPublicKey " + std::string(kKey) + "/cryptoKeyVersions/1"), 4);
  const std::vector<core::Duration> waits = clock_.waits();
  ASSERT_EQ(waits.size(), 3u);
  // The exact waits carry random jitter, so only the policy's bounds are checked here.
  for (core::Duration w : waits) {
    EXPECT_GE(w, seconds(5));
    EXPECT_LE(w, seconds(300));
  }
  // Lists through the ENABLED filter, so finding version 1 confirms that the wait lasted until the
  // version was usable.
  auto versions = LatestEnabledKeyVersions(ctx_, *client_.KMS, kKey);
  ASSERT_TRUE(versions.ok());
  ASSERT_EQ(versions->size(), 1u);
  EXPECT_EQ((*versions)[0].name(), std::string(kKey) + "/cryptoKeyVersions/1");
}

TEST_F(KmsTest, ExistingRingAndKeyCountAsCreatedWithoutAWait) {
  world_.SetKeyEnablePolls(3);
  ASSERT_FALSE(CreateKeyRing(ctx_, *client_.KMS, kRingParent, "r1"));
  ASSERT_FALSE(CreateKey(ctx_, *client_.KMS, true, Param(), true));
  // Request lines are read from this mark on, which keeps the first creation out of the comparison
  // below.
  world_.MarkRequests();
  // The clock is not reset by the mark, so the waits of the first creation are counted here and
  // compared at the end.
  const size_t waits = clock_.waits().size();
  EXPECT_FALSE(CreateKeyRing(ctx_, *client_.KMS, kRingParent, "r1"));
  CreateKeyParam other = Param();
  other.Algorithm = v1::CryptoKeyVersion::RSA_DECRYPT_OAEP_2048_SHA256;  // not compared
  EXPECT_FALSE(CreateKey(ctx_, *client_.KMS, true, other, true));
  // The complete list of requests: one creation attempt each and no GetPublicKey, although both
  // flags are set.
  EXPECT_EQ(world_.RequestLines(),
            (std::vector<std::string>{"kms CreateKeyRing " + std::string(kRingParent), "kms CreateCryptoKey " + std::string(kRing)}));
  EXPECT_EQ(clock_.waits().size(), waits);
}

TEST_F(KmsTest, WaitEndsAtOnceOnAnotherError) {
  // The version would be pending for five polls, but the fault answers first, so the test sees how
  // a different error is treated in the middle of a wait.
  world_.SetKeyEnablePolls(5);
  ASSERT_FALSE(CreateKeyRing(ctx_, *client_.KMS, kRingParent, "r1"));
  world_.SetFaults(nlohmann::json::parse(
      R"([{"service": "kms", "method": "GetPublicKey", "status": "PERMISSION_DENIED", "message": "no"}])"));
  core::Error err = CreateKey(ctx_, *client_.KMS, true, Param(), true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "checking for key creation status: rpc error: code = PERMISSION_DENIED desc = no");
  // One poll and no wait: the retry predicate accepts FAILED_PRECONDITION only.
  EXPECT_EQ(Count("kms GetPublicKey " + std::string(kKey) + "/cryptoKeyVersions/1"), 1);
  EXPECT_TRUE(clock_.waits().empty());
}

TEST_F(KmsTest, WaitGivesUpAfterHundredAttempts) {
  ASSERT_FALSE(CreateKeyRing(ctx_, *client_.KMS, kRingParent, "r1"));
  // The fault stays in place for every poll, so the retry budget is what ends the call.
  world_.SetFaults(nlohmann::json::parse(
      R"([{"service": "kms", "method": "GetPublicKey", "status": "FAILED_PRECONDITION", "message": "pending"}])"));
  core::Error err = CreateKey(ctx_, *client_.KMS, true, Param(), true);
  ASSERT_TRUE(err);
  // The last error is kept behind the budget message, so the reader sees both that the wait gave
  // up and what the service kept saying.
  EXPECT_EQ(err.Message(),
            "checking for key creation status: retry budget exhausted (100 attempts): rpc error: code = "
            "FAILED_PRECONDITION desc = pending");
  EXPECT_EQ(Count("kms GetPublicKey " + std::string(kKey) + "/cryptoKeyVersions/1"), 100);
  const std::vector<core::Duration> waits = clock_.waits();
  // Waits fall between attempts, so 100 attempts make 99 of them; none follows the last.
  ASSERT_EQ(waits.size(), 99u);
  EXPECT_GE(waits.front(), seconds(5));
  EXPECT_LE(*std::max_element(waits.begin(), waits.end()), seconds(300));
}

// The waits between the polls, jitter pinned to none: from 5 s, each 1.3
// times the one before, until they stay at the 5-minute cap.
TEST_F(KmsTest, WaitsGrowFromFiveSecondsToFiveMinutes) {
  // The replacement lasts as long as this variable. Dropping the variable would bring the random
  // source back before the call below.
  auto no_jitter = retry::RandomOp().ScopedReplace([] { return uint64_t{0}; });
  ASSERT_FALSE(CreateKeyRing(ctx_, *client_.KMS, kRingParent, "r1"));
  world_.SetFaults(nlohmann::json::parse(
      R"([{"service": "kms", "method": "GetPublicKey", "status": "FAILED_PRECONDITION", "message": "pending"}])"));
  ASSERT_TRUE(CreateKey(ctx_, *client_.KMS, true, Param(), true));
  const std::vector<core::Duration> waits = clock_.waits();
  ASSERT_EQ(waits.size(), 99u);
  // The expected wait in seconds, advanced in step with the loop: 5, 6.5, 8.45 and so on. The
  // sixteenth is about 256, and the next product, about 333, is cut to 300.
  double want = 5;
  int capped = 0;
  for (size_t i = 0; i < waits.size(); ++i) {
    // To the microsecond: the products are made in floating point.
    EXPECT_NEAR(static_cast<double>(waits[i].count()), want * 1e9, 1e3) << "wait " << i + 1;
    // An exact comparison is fine here, since std::min returns the literal 300.0 itself once the
    // cap is reached.
    capped += want == 300;
    want = std::min(want * 1.3, 300.0);
  }
  // Waits 17 to 99 stand at the cap, which makes 83.
  EXPECT_GT(capped, 80);  // most of the budget is spent at the cap
}

TEST_F(KmsTest, NoWaitUnlessBothFlagsAreSet) {
  // With neither key polled, these three pending polls are not used up, so k1 still has no enabled
  // version when its versions are listed below.
  world_.SetKeyEnablePolls(3);
  ASSERT_FALSE(CreateKeyRing(ctx_, *client_.KMS, kRingParent, "r1"));
  ASSERT_FALSE(CreateKey(ctx_, *client_.KMS, /*asymmetric=*/false, Param(), /*wait=*/true));
  CreateKeyParam second = Param();
  // A second ID, because creating k1 again would take the adopted path, which does not wait
  // whatever the flags are.
  second.KeyID = "k2";
  ASSERT_FALSE(CreateKey(ctx_, *client_.KMS, /*asymmetric=*/true, second, /*wait=*/false));
  EXPECT_EQ(Count("kms GetPublicKey " + std::string(kKey) + "/cryptoKeyVersions/1"), 0);
  // The count above names k1's version only; the empty list of waits covers both creations.
  EXPECT_TRUE(clock_.waits().empty());
  // A key without an enabled version lists none, without error.
  auto versions = LatestEnabledKeyVersions(ctx_, *client_.KMS, kKey);
  ASSERT_TRUE(versions.ok());
  EXPECT_TRUE(versions->empty());
}

TEST_F(KmsTest, CreateVersionAnswersItsName) {
  ASSERT_FALSE(CreateKeyRing(ctx_, *client_.KMS, kRingParent, "r1"));
  ASSERT_FALSE(CreateKey(ctx_, *client_.KMS, true, Param(), false));
  auto made = CreateKeyVersion(ctx_, *client_.KMS, kKey);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  // Version 1 came with the key itself, so the first version added by hand is number 2.
  EXPECT_EQ(*made, std::string(kKey) + "/cryptoKeyVersions/2");
  // A key that was not created: the service's NOT_FOUND is passed on behind the operation's own
  // words.
  auto missing = CreateKeyVersion(ctx_, *client_.KMS, std::string(kRing) + "/cryptoKeys/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "creating key version: rpc error: code = NOT_FOUND desc = CryptoKey " +
                                           std::string(kRing) + "/cryptoKeys/none not found.");
}

TEST_F(KmsTest, RingsWithDecryptKeysFollowTheFilter) {
  ASSERT_FALSE(CreateKeyRing(ctx_, *client_.KMS, kRingParent, "r1"));
  ASSERT_FALSE(CreateKeyRing(ctx_, *client_.KMS, kRingParent, "r2"));
  ASSERT_FALSE(CreateKey(ctx_, *client_.KMS, true, Param(), false));
  CreateKeyParam sha512 = Param();
  sha512.KeyRingPath = "projects/cust-proj/locations/global/keyRings/r2";
  // Differs from the key in r1 by its hash alone, so r2 can only be left out by the algorithm part
  // of the filter.
  sha512.Algorithm = v1::CryptoKeyVersion::RSA_DECRYPT_OAEP_4096_SHA512;
  ASSERT_FALSE(CreateKey(ctx_, *client_.KMS, true, sha512, false));
  auto rings = ListRingsWithDecryptKeys(ctx_, *client_.KMS, kRingParent);
  ASSERT_TRUE(rings.ok()) << rings.error().Message();
  ASSERT_EQ(rings->size(), 1u);
  EXPECT_EQ((*rings)[0].name(), kRing);
  // Measures the text up to its first NUL, while the static_assert beside the definition measures
  // the whole array.
  EXPECT_EQ(std::string(kDecryptKeyFilter).size(), 203u);
}

// Every ring of the location that holds a suitable key is kept, in the order
// listed, wherever it stands among the others; each ring's keys are listed
// once, after the one listing of the rings.
TEST_F(KmsTest, EveryRingWithASuitableKeyIsKept) {
  using Algorithm = v1::CryptoKeyVersion;
  // A location of its own, apart from the one used by the shared constants; the rings are seeded
  // directly and not through CreateKeyRing.
  constexpr char kLocation[] = "projects/cust-proj/locations/europe-west1";
  struct Key {
    v1::CryptoKey::CryptoKeyPurpose purpose;
    Algorithm::CryptoKeyVersionAlgorithm algorithm;
  };
  // The three algorithms the filter names, followed by two near misses: the right purpose with
  // SHA-512, and a symmetric key that fails on both purpose and algorithm.
  const Key k2048{v1::CryptoKey::ASYMMETRIC_DECRYPT, Algorithm::RSA_DECRYPT_OAEP_2048_SHA256};
  const Key k3072{v1::CryptoKey::ASYMMETRIC_DECRYPT, Algorithm::RSA_DECRYPT_OAEP_3072_SHA256};
  const Key k4096{v1::CryptoKey::ASYMMETRIC_DECRYPT, Algorithm::RSA_DECRYPT_OAEP_4096_SHA256};
  const Key sha512{v1::CryptoKey::ASYMMETRIC_DECRYPT, Algorithm::RSA_DECRYPT_OAEP_4096_SHA512};
  const Key symmetric{v1::CryptoKey::ENCRYPT_DECRYPT, Algorithm::VELMOR_SYMMETRIC_ENCRYPTION};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<Key>>> rings;  // ring ID, its keys
    std::vector<std::string> want;
  };
  // Ring "c" has its unsuitable key first and ring "e" has it last, so a suitable key must count
  // wherever it stands. Ring "d" has no keys and must be dropped without an error.
  const Case cases[] = {
      {"suitable rings among others",
       {{"a", {k4096}}, {"b", {sha512}}, {"c", {symmetric, k2048}}, {"d", {}}, {"e", {k3072, sha512}}},
       {"a", "c", "e"}},
      {"only the last ring", {{"a", {}}, {"b", {symmetric}}, {"c", {k4096}}}, {"c"}},
      {"every ring", {{"a", {k2048}}, {"b", {k3072}}}, {"a", "b"}},
      {"no suitable key", {{"a", {sha512}}, {"b", {}}}, {}},
      {"no ring", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row from a fresh state, so neither rings nor request lines carry over from the
    // row before.
    world_.Reset([&](standin::State& s) {
      for (const auto& [ring, keys] : c.rings) {
        const std::string ring_name = std::string(kLocation) + "/keyRings/" + ring;
        s.key_rings.insert(ring_name);
        for (size_t i = 0; i < keys.size(); ++i) {
          standin::CryptoKey key;
          // The index makes the names unique within a ring: k0, k1 and so on.
          key.name = ring_name + "/cryptoKeys/k" + std::to_string(i);
          key.purpose = keys[i].purpose;
          key.algorithm = keys[i].algorithm;
          key.protection_level = v1::SOFTWARE;
          s.keys[key.name] = key;
        }
      }
    });
    auto rings = ListRingsWithDecryptKeys(ctx_, *client_.KMS, kLocation);
    ASSERT_TRUE(rings.ok()) << rings.error().Message();
    std::vector<std::string> kept;
    // Cuts the full resource name to the ring ID, the form used in `want`.
    for (const v1::KeyRing& ring : *rings) kept.push_back(ring.name().substr(ring.name().rfind('/') + 1));
    EXPECT_EQ(kept, c.want);
    // The rings are listed once, then the keys of each ring in the row's order, including rings
    // that end up dropped. For the row without rings this first line is all.
    std::vector<std::string> want_requests = {"kms ListKeyRings " + std::string(kLocation)};
    for (const auto& ring : c.rings) {
      want_requests.push_back("kms ListCryptoKeys " + std::string(kLocation) + "/keyRings/" + ring.first);
    }
    EXPECT_EQ(world_.RequestLines(), want_requests);
  }
}

// The service lists the enabled versions by name as text, so ".../9" comes
// before ".../10"; the answer is ordered by version number, highest first,
// however long the number. An ID that is not a number cannot be ranked: such
// versions follow the numbered ones, in the order listed (by name, descending).
TEST_F(KmsTest, EnabledVersionsComeHighestNumberFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::string> want;
  };
  // The value past 64 bits is 2 to the power 64, one more than an unsigned 64-bit integer holds,
  // so ranking by conversion would go wrong there. "010" ranks as 10, ahead of "9", yet comes back
  // with its zero. In the last row the four unranked IDs stand in descending text order: "x1",
  // "abc", "4 ", "-3".
  const Case cases[] = {
      {"one digit and two", {"3", "9", "10"}, {"10", "9", "3"}},
      {"many lengths", {"1", "2", "10", "20", "100"}, {"100", "20", "10", "2", "1"}},
      {"past 64 bits", {"7", "18446744073709551616", "12"}, {"18446744073709551616", "12", "7"}},
      {"leading zeros", {"9", "010"}, {"010", "9"}},
      {"not numbers", {"10", "x1", "5", "abc", "-3", "4 "}, {"10", "5", "x1", "abc", "4 ", "-3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A disabled version with a higher number is never listed.
    std::vector<std::pair<std::string, bool>> seeded = {{"999999999999999999999", false}};
    for (const std::string& id : c.ids) seeded.emplace_back(id, true);
    // Seeds the versions directly, since versions made through the service get numbers of its
    // choosing and could not have IDs like "abc".
    world_.Reset([&](standin::State& s) { e2e::SeedDecryptKey(s, kRing, kKey, seeded); });
    auto versions = LatestEnabledKeyVersions(ctx_, *client_.KMS, kKey);
    ASSERT_TRUE(versions.ok()) << versions.error().Message();
    std::vector<std::string> ids;
    for (const v1::CryptoKeyVersion& v : *versions) ids.push_back(v.name().substr(v.name().rfind('/') + 1));
    EXPECT_EQ(ids, c.want);
  }
}

// An existing key version is read before a run writes anything: what makes
// it unusable is said, each in its own words; a failed read is named.
TEST_F(KmsTest, KeyVersionInUseIsReadAndWhatMakesItUnusableIsSaid) {
  const std::string version = std::string(kKey) + "/cryptoKeyVersions/1";
  // Each row seeds one key with at most one version and may add a fault; `error` is the whole
  // message expected, not a part of it.
  struct Case {
    const char* name;
    v1::CryptoKey::CryptoKeyPurpose purpose;
    v1::CryptoKeyVersion::CryptoKeyVersionState state;  // UNSPECIFIED: no version
    const char* faults;
    std::string error;  // "" for usable
  };
  // The "%s" is filled in by the rows about a wrong purpose, so the rest of the message is written
  // once.
  const std::string not_decrypt = "key \"" + std::string(kKey) +
                                  "\" has the purpose %s: the appliance needs a key for asymmetric decryption "
                                  "(ASYMMETRIC_DECRYPT)";
  // The two wrong-purpose rows have an enabled version, so the check gets past the version and
  // fails on the key. In the last row the version is read without trouble and the refusal hits the
  // key, so the message names the key and not the version.
  const Case cases[] = {
      {"enabled", v1::CryptoKey::ASYMMETRIC_DECRYPT, v1::CryptoKeyVersion::ENABLED, "", ""},
      {"disabled", v1::CryptoKey::ASYMMETRIC_DECRYPT, v1::CryptoKeyVersion::DISABLED, "",
       "key version \"" + version + "\" is DISABLED: enable it or choose an enabled version"},
      {"destroyed", v1::CryptoKey::ASYMMETRIC_DECRYPT, v1::CryptoKeyVersion::DESTROYED, "",
       "key version \"" + version + "\" is DESTROYED: choose an enabled version"},
      {"scheduled for destruction", v1::CryptoKey::ASYMMETRIC_DECRYPT, v1::CryptoKeyVersion::DESTROY_SCHEDULED, "",
       "key version \"" + version + "\" is DESTROY_SCHEDULED: choose an enabled version"},
      {"missing", v1::CryptoKey::ASYMMETRIC_DECRYPT, v1::CryptoKeyVersion::CRYPTO_KEY_VERSION_STATE_UNSPECIFIED, "",
       "key version \"" + version + "\" does not exist: choose an existing, enabled version"},
      {"for signing", v1::CryptoKey::ASYMMETRIC_SIGN, v1::CryptoKeyVersion::ENABLED, "",
       core::Sprintf(not_decrypt, "ASYMMETRIC_SIGN")},
      {"symmetric", v1::CryptoKey::ENCRYPT_DECRYPT, v1::CryptoKeyVersion::ENABLED, "",
       core::Sprintf(not_decrypt, "ENCRYPT_DECRYPT")},
      {"version read refused", v1::CryptoKey::ASYMMETRIC_DECRYPT, v1::CryptoKeyVersion::ENABLED,
       R"([{"service": "kms", "method": "GetCryptoKeyVersion", "status": "PERMISSION_DENIED", "message": "no"}])",
       "reading key version \"" + version + "\": rpc error: code = PERMISSION_DENIED desc = no"},
      {"key read refused", v1::CryptoKey::ASYMMETRIC_DECRYPT, v1::CryptoKeyVersion::ENABLED,
       R"([{"service": "kms", "method": "GetCryptoKey", "status": "UNAVAILABLE", "message": "down"}])",
       "reading key \"" + std::string(kKey) + "\": rpc error: code = UNAVAILABLE desc = down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.Reset([&](standin::State& s) {
      s.key_rings.insert(kRing);
      s.keys[kKey].name = kKey;
      s.keys[kKey].purpose = c.purpose;
      // Leaves the key in place without a version, so the version read is the one that fails.
      if (c.state == v1::CryptoKeyVersion::CRYPTO_KEY_VERSION_STATE_UNSPECIFIED) return;
      s.versions[version].name = version;
      s.versions[version].state = c.state;
    });
    // Set after the reset, which also clears faults: the last row's refusal of GetCryptoKey no
    // longer applies to the checks after the loop.
    if (*c.faults != '\0') world_.SetFaults(nlohmann::json::parse(c.faults));
    const core::Error err = CheckUsableKeyVersion(ctx_, *client_.KMS, version);
    EXPECT_EQ(err ? err.Message() : "", c.error);
    // Reads only.
    for (const std::string& line : world_.RequestLines()) EXPECT_TRUE(line.starts_with("kms Get")) << line;
  }
  // A key whose version is still to be made: only the key is read.
  world_.Reset();
  // Nothing has been seeded since the reset, so the key is missing and the message is the one for
  // NOT_FOUND, without the service's own text.
  EXPECT_EQ(CheckDecryptKey(ctx_, *client_.KMS, kKey).Message(), "key \"" + std::string(kKey) + "\" does not exist");
  EXPECT_EQ(world_.RequestLines(), std::vector<std::string>{"kms GetCryptoKey " + std::string(kKey)});
}

// New key IDs are made from the session ID; the service's rule is checked
// first, and the stand-in, which applies it, agrees.
TEST_F(KmsTest, ResourceIdsFollowTheServicesRule) {
  ASSERT_FALSE(CreateKeyRing(ctx_, *client_.KMS, kRingParent, "r1"));
  // 63 characters is the longest ID accepted; the same ID with one more "k" is the shortest one
  // that is too long.
  const std::string longest(63, 'k');
  for (const std::string& id : {std::string("LA-S1_x-key"), longest, longest + "k", std::string(""),
                                std::string("LA-S.1-key"), std::string("LA-S 1-key"), std::string("LA-\u00e9-key")}) {
    SCOPED_TRACE(id);
    CreateKeyParam p = Param();
    p.KeyID = id;
    // Success also covers an adopted key, so the IDs in the list have to differ from one another
    // for this to mean that the key was really created.
    const bool made = !CreateKey(ctx_, *client_.KMS, /*asymmetric=*/true, p, /*wait=*/false);
    // Checks agreement and not a fixed answer: IsResourceId must say yes exactly when the creation
    // goes through.
    EXPECT_EQ(IsResourceId(id), made);
  }
}

// Reduces results of different types to their error, so that functions returning keys, rings,
// versions or a name fit the one function type of the table. error() is read only when the result
// is not ok.
template <typename T>
core::Error ErrorOf(const core::Result<T>& result) {
  return result.ok() ? core::Error() : result.error();
}

// Each operation's failure is said in its own words around the service's
// error; a ring whose keys cannot be listed fails the listing of the rings.
TEST_F(KmsTest, EachOperationsFailureIsNamed) {
  // `method` is the RPC that is refused and `call` the operation that meets the refusal. They can
  // differ in level: listing the rings of a location also fails through ListCryptoKeys.
  struct Row {
    const char* name;
    const char* method;  // the RPC refused
    std::function<core::Error()> call;
    std::string error;
  };
  const std::string cause = "rpc error: code = UNAVAILABLE desc = down";
  // ListCryptoKeys is refused in two rows. Called directly it gives "list keys: ..."; reached
  // through the listing of rings, the same error is wrapped a second time, as "failed filtering
  // rings :list keys: ...".
  const Row rows[] = {
      {"ring", "CreateKeyRing", [this] { return CreateKeyRing(ctx_, *client_.KMS, kRingParent, "r1"); },
       "Create Key Ring \"r1\": " + cause},
      {"key", "CreateCryptoKey", [this] { return CreateKey(ctx_, *client_.KMS, true, Param(), true); },
       "create key: " + cause},
      {"enabled versions", "ListCryptoKeyVersions",
       [this] { return ErrorOf(LatestEnabledKeyVersions(ctx_, *client_.KMS, kKey)); },
       "list enabled key versions: " + cause},
      {"keys of a ring", "ListCryptoKeys",
       [this] { return ErrorOf(ListDecryptCryptoKeys(ctx_, *client_.KMS, kRing)); }, "list keys: " + cause},
      {"rings of a location", "ListKeyRings",
       [this] { return ErrorOf(ListRingsWithDecryptKeys(ctx_, *client_.KMS, kRingParent)); },
       "list key rings: " + cause},
      {"the keys of a ring of a location", "ListCryptoKeys",
       [this] { return ErrorOf(ListRingsWithDecryptKeys(ctx_, *client_.KMS, kRingParent)); },
       "failed filtering rings :list keys: " + cause},
      {"a new version", "CreateCryptoKeyVersion",
       [this] { return ErrorOf(CreateKeyVersion(ctx_, *client_.KMS, kKey)); },
       "creating key version: " + cause},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The seeded ring is needed by the row that fails on the keys of a ring: with no ring in the
    // location, ListCryptoKeys would not be called and the listing would succeed.
    world_.Reset([](standin::State& s) { e2e::SeedDecryptKey(s, kRing, kKey, {{"1", true}}); });
    // json::array keeps the outer level an array, while the inner list of name and value pairs
    // becomes a single object, the same shape as the parsed fault texts above.
    world_.SetFaults(nlohmann::json::array(
        {{{"service", "kms"}, {"method", r.method}, {"status", "UNAVAILABLE"}, {"message", "down"}}}));
    const core::Error e = r.call();
    // The ring r1 and the key k1 are already seeded, yet their creation rows expect the refusal:
    // UNAVAILABLE is not taken for "already exists".
    EXPECT_EQ(e ? e.Message() : "", r.error);
  }
}

// What each creation records: made, or found already there.
TEST_F(KmsTest, CreationsAreRecorded) {
  const std::string key = kKey;
  struct Row {
    const char* name;
    std::function<core::Error()> call;
    std::string record;
  };
  // The expected texts for things newly made stop at "result=", because what follows is the
  // printed answer of the service. The key names in the records differ between the two key rows:
  // "keyRingName" and "keyID" for a new key, "KeyRing" and "KeyID" for an existing one.
  const Row rows[] = {
      {"a new ring", [this] { return CreateKeyRing(ctx_, *client_.KMS, kRingParent, "r2"); },
       "INFO Key Ring Created ### KeyRingId=r2, result="},
      {"an existing ring", [this] { return CreateKeyRing(ctx_, *client_.KMS, kRingParent, "r1"); },
       "INFO Key Ring Already Exists (Skipping Creation). ### KeyRingId=r1"},
      {"a new key",
       [this] {
         CreateKeyParam p = Param();
         // k1 is seeded before each row, so a new key needs another ID.
         p.KeyID = "k2";
         return CreateKey(ctx_, *client_.KMS, true, p, false);
       },
       std::string("INFO Key Created ### keyRingName=") + kRing + ", keyID=k2, result="},
      {"an existing key", [this] { return CreateKey(ctx_, *client_.KMS, true, Param(), true); },
       std::string("INFO Key Already Exists (Skipping Creation). ### KeyRing=") + kRing + ", KeyID=k1"},
      {"a new version",
       [this] { return ErrorOf(CreateKeyVersion(ctx_, *client_.KMS, kKey)); },
       "INFO New key version Created ### parent=" + key + ", result="},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Puts r1 and k1 in place for the "existing" rows; r2 and k2 stay free for the "new" ones.
    // Seeding again for each row keeps one row's creations from turning the next into an adoption.
    world_.Reset([](standin::State& s) { e2e::SeedDecryptKey(s, kRing, kKey, {{"1", true}}); });
    // Runs the call and hands back both its error and what it recorded meanwhile. An adoption must
    // return no error either, so the record is what tells the two outcomes apart here.
    auto [e, c] = prendix::Capture(r.call);
    EXPECT_FALSE(e) << e.Message();
    EXPECT_TRUE(prendix::HasRecord(c.records, r.record)) << r.record;
  }
}

}  // namespace
}  // namespace kms
