// Key-management operations of the setup command.
#include "offline/common/kms/kms.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "cloud/endpoints.h"
#include "core/format.h"
#include "offline/external/base/log/log.h"
#include "util/retry/retry.h"
#include "util/status/classify.h"

namespace kms {
namespace {

// The wait for a new key's first version: 5 s to 300 s between polls, or the
// process's retry wait limit when shorter.
retry::BackoffPolicy FirstVersionPolicy() {
  const cloud::RequestLimits& limits = cloud::DefaultRequestLimits();
  // The 100 counts attempts, not waits: a key that stays pending is polled 100 times with 99 waits
  // between.
  return {limits.RetryWait(std::chrono::seconds(5)), limits.RetryWait(std::chrono::seconds(300)), 100};
}

// Compares canonical codes and not message texts, so the branches on an existing, missing or
// pending resource do not depend on the service's wording.
bool IsCode(const core::Error& err, status::Code code) { return status::ApproximateCanonicalCode(err) == code; }

// The version number a version's resource name ends in, as its digits without
// leading zeros; empty when the ID after "/cryptoKeyVersions/" is not a
// decimal number (a name from the service, so anything may come).
std::string_view VersionNumber(std::string_view name) {
  constexpr std::string_view kVersions = "/cryptoKeyVersions/";
  const size_t at = name.rfind(kVersions);
  if (at == std::string_view::npos) return {};
  std::string_view id = name.substr(at + kVersions.size());
  // Plain ASCII ranges, so a sign or a space disqualifies the ID: "-3" and "4 " both give an empty
  // result.
  if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  const size_t first = id.find_first_not_of('0');
  // An ID of zeros alone keeps its last digit: "000" becomes "0" and is not mistaken for a name
  // without a number. "010" becomes "10". The result is a view into `name` and must not outlive
  // it.
  return first == std::string_view::npos ? id.substr(id.size() - 1) : id.substr(first);
}

// Highest version number first, compared as numbers of any length. Names
// without a number follow every numbered one.
bool NewerVersion(const v1::CryptoKeyVersion& a, const v1::CryptoKeyVersion& b) {
  const std::string_view x = VersionNumber(a.name()), y = VersionNumber(b.name());
  // Two names without numbers compare as equal (false both ways), which keeps this a valid
  // ordering for the sort and lets a stable sort leave them as they were.
  if (x.empty() || y.empty()) return !x.empty() && y.empty();
  // With leading zeros gone, the longer digit string is the larger number: "10" ranks before "9".
  // At equal length, text order and numeric order agree, so nothing is converted and no length can
  // overflow.
  if (x.size() != y.size()) return x.size() > y.size();
  return x > y;
}

// The same limit is spelled out in kResourceIdRule; change the two together.
constexpr size_t kMaxResourceId = 63;

// Protobuf's generated _Name functions return an empty string for a value they do not know, such
// as one added to the service later. The message then shows the number instead of a blank.
template <typename Enum>
std::string EnumName(const std::string& name, Enum value) {
  return name.empty() ? core::Sprintf("%d", static_cast<int>(value)) : name;
}

}  // namespace

const char kDecryptKeyFilter[] =
    "purpose:ASYMMETRIC_DECRYPT AND\t(versionTemplate.algorithm:RSA_DECRYPT_OAEP_2048_SHA256 OR "
    "versionTemplate.algorithm:RSA_DECRYPT_OAEP_3072_SHA256 OR versionTemplate.algorithm:RSA_DECRYPT_OAEP_4096_SHA256)";
// sizeof counts the terminating NUL, hence the minus one. An edit that loses the tab or one of the
// spaces joining the literals changes the length and stops the build.
static_assert(sizeof(kDecryptKeyFilter) - 1 == 203);

// Creates without looking first and reads ALREADY_EXISTS as an answer, so there is no gap between
// a check and the creation in which another caller could add the ring.
core::Error CreateKeyRing(const core::Context& ctx, cloud::kms::Client& client, const std::string& parent,
                          const std::string& ring_id, bool* adopted) {
  // Cleared before the call, so the flag is also false when an error is returned.
  if (adopted) *adopted = false;
  v1::CreateKeyRingRequest request;
  request.set_parent(parent);
  request.set_key_ring_id(ring_id);
  auto ring = client.CreateKeyRing(ctx, request);
  if (ring.ok()) {
    extlog::Info("Key Ring Created", {{"KeyRingId", ring_id}, {"result", ring->ShortDebugString()}});
    return core::Error();
  }
  if (IsCode(ring.error(), status::kAlreadyExists)) {
    extlog::Info("Key Ring Already Exists (Skipping Creation).", {{"KeyRingId", ring_id}});
    if (adopted) *adopted = true;
    return core::Error();
  }
  return core::Errorf("Create Key Ring %q: %v", ring_id, ring.error());
}

core::Error CreateKey(const core::Context& ctx, cloud::kms::Client& client, bool asymmetric,
                      const CreateKeyParam& param, bool wait, bool* adopted) {
  if (adopted) *adopted = false;
  v1::CreateCryptoKeyRequest request;
  request.set_parent(param.KeyRingPath);
  request.set_crypto_key_id(param.KeyID);
  request.mutable_crypto_key()->set_purpose(param.Purpose);
  request.mutable_crypto_key()->mutable_version_template()->set_protection_level(param.ProtectionLevel);
  request.mutable_crypto_key()->mutable_version_template()->set_algorithm(param.Algorithm);
  auto key = client.CreateCryptoKey(ctx, request);
  if (!key.ok()) {
    // An adopted key's purpose, algorithm and protection level are not compared with `param`;
    // CheckDecryptKey is the function that reads a key's purpose.
    if (IsCode(key.error(), status::kAlreadyExists)) {
      extlog::Info("Key Already Exists (Skipping Creation).", {{"KeyRing", param.KeyRingPath}, {"KeyID", param.KeyID}});
      if (adopted) *adopted = true;
      return core::Error();
    }
    return core::Errorf("create key: %v", key.error());
  }
  // The poll asks for a public key, which a symmetric key does not have, so `asymmetric` has to be
  // true as well as `wait`.
  if (asymmetric && wait) {
    v1::GetPublicKeyRequest poll;
    poll.set_name(core::Sprintf("%s/cryptoKeyVersions/1", key->name()));
    // FAILED_PRECONDITION is the one code that means "not ready yet" and is polled again; another
    // error ends the wait at once.
    core::Error err = retry::WithPolicy(
        ctx, [](const core::Error& e) { return IsCode(e, status::kFailedPrecondition); }, FirstVersionPolicy(),
        [&] { return client.GetPublicKey(ctx, poll).error(); });
    // The key already exists at this point, so a later call with the same ID takes the adopted
    // path above.
    if (err) return core::Errorf("checking for key creation status: %v", err);
  }
  // Recorded after the wait, so a failed wait leaves no "Key Created" record. The result shown is
  // the creation's answer, from before the polls.
  extlog::Info("Key Created",
               {{"keyRingName", param.KeyRingPath}, {"keyID", param.KeyID}, {"result", key->ShortDebugString()}});
  return core::Error();
}

core::Result<std::vector<v1::CryptoKeyVersion>> LatestEnabledKeyVersions(const core::Context& ctx,
                                                                         cloud::kms::Client& client,
                                                                         const std::string& key) {
  v1::ListCryptoKeyVersionsRequest request;
  request.set_parent(key);
  request.set_filter("state=ENABLED");
  // This order still decides how versions without a number stand among themselves, since the sort
  // below leaves them as listed.
  request.set_order_by("name desc");
  auto versions = client.ListCryptoKeyVersions(ctx, request);
  if (!versions.ok()) return core::Errorf("list enabled key versions: %v", versions.error());
  // The service orders the names as text, so ".../9" comes before ".../10":
  // the newest version is the one with the highest number. Stable, so names
  // without a number keep the service's order after the numbered ones.
  std::stable_sort(versions->begin(), versions->end(), NewerVersion);
  return versions;
}

core::Result<std::vector<v1::CryptoKey>> ListDecryptCryptoKeys(const core::Context& ctx, cloud::kms::Client& client,
                                                               const std::string& ring) {
  v1::ListCryptoKeysRequest request;
  request.set_parent(ring);
  // The service applies the filter; the keys are not examined again here, so what counts as
  // suitable is defined by kDecryptKeyFilter alone.
  request.set_filter(kDecryptKeyFilter);
  auto keys = client.ListCryptoKeys(ctx, request);
  if (!keys.ok()) return core::Errorf("list keys: %v", keys.error());
  return keys;
}

core::Result<std::vector<v1::KeyRing>> ListRingsWithDecryptKeys(const core::Context& ctx,
                                                                cloud::kms::Client& client,
                                                                const std::string& location) {
  v1::ListKeyRingsRequest request;
  request.set_parent(location);
  auto rings = client.ListKeyRings(ctx, request);
  if (!rings.ok()) return core::Errorf("list key rings: %v", rings.error());
  std::vector<v1::KeyRing> kept;
  for (v1::KeyRing& ring : *rings) {
    auto keys = ListDecryptCryptoKeys(ctx, client, ring.name());
    // One ring that cannot be listed fails the whole call, so a caller does not take a partial
    // list for the full one.
    if (!keys.ok()) return core::Errorf("failed filtering rings :%v", keys.error());
    // The ring is moved out only after its name has been used for the listing above.
    if (!keys->empty()) kept.push_back(std::move(ring));
  }
  return kept;
}

core::Result<std::string> CreateKeyVersion(const core::Context& ctx, cloud::kms::Client& client,
                                           const std::string& key) {
  v1::CreateCryptoKeyVersionRequest request;
  request.set_parent(key);
  auto version = client.CreateCryptoKeyVersion(ctx, request);
  if (!version.ok()) return core::Errorf("creating key version: %v", version.error());
  extlog::Info("New key version Created", {{"parent", key}, {"result", version->ShortDebugString()}});
  // The full resource name, in the form CheckUsableKeyVersion takes.
  return version->name();
}

const char kResourceIdRule[] = "1 to 63 letters, digits, \"_\" or \"-\"";

// The length is counted in bytes, and bytes outside the ASCII ranges are refused, so an accented
// letter fails whatever the locale.
bool IsResourceId(std::string_view id) {
  return !id.empty() && id.size() <= kMaxResourceId && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Looks at the purpose alone. The algorithm is not checked, so a key can pass here and still be
// left out by kDecryptKeyFilter, for example one using SHA-512.
core::Error CheckDecryptKey(const core::Context& ctx, cloud::kms::Client& client, const std::string& key) {
  v1::GetCryptoKeyRequest request;
  request.set_name(key);
  auto read = client.GetCryptoKey(ctx, request);
  if (!read.ok()) {
    if (IsCode(read.error(), status::kNotFound)) return core::Errorf("key %q does not exist", key);
    return core::Errorf("reading key %q: %v", key, read.error());
  }
  if (read->purpose() != v1::CryptoKey::ASYMMETRIC_DECRYPT) {
    return core::Errorf("key %q has the purpose %s: the appliance needs a key for asymmetric decryption "
                        "(ASYMMETRIC_DECRYPT)",
                        key, EnumName(v1::CryptoKey::CryptoKeyPurpose_Name(read->purpose()), read->purpose()));
  }
  return core::Error();
}

// Stops at the first obstacle: the version's existence, then its state, then its key. The key is
// not read when the version is already unusable.
core::Error CheckUsableKeyVersion(const core::Context& ctx, cloud::kms::Client& client, const std::string& version) {
  v1::GetCryptoKeyVersionRequest request;
  request.set_name(version);
  auto read = client.GetCryptoKeyVersion(ctx, request);
  if (!read.ok()) {
    if (IsCode(read.error(), status::kNotFound)) {
      return core::Errorf("key version %q does not exist: choose an existing, enabled version", version);
    }
    return core::Errorf("reading key version %q: %v", version, read.error());
  }
  if (read->state() != v1::CryptoKeyVersion::ENABLED) {
    const std::string state = EnumName(v1::CryptoKeyVersion::CryptoKeyVersionState_Name(read->state()), read->state());
    // A disabled version can be enabled again, so only that state gets the extra advice.
    return core::Errorf("key version %q is %s: %s", version, state,
                        read->state() == v1::CryptoKeyVersion::DISABLED ? "enable it or choose an enabled version"
                                                                          : "choose an enabled version");
  }
  // Cuts the version's name back to its key: ".../cryptoKeys/k1/cryptoKeyVersions/1" becomes
  // ".../cryptoKeys/k1".
  return CheckDecryptKey(ctx, client, version.substr(0, version.rfind("/cryptoKeyVersions/")));
}

}  // namespace kms
