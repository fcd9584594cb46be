// Bucket, key and service-agent operations of the run's Client.
#include "offline/customer_onboard/prendix/perm/client.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "core/fileutil.h"
#include "core/format.h"
#include "offline/common/kms/kms.h"
#include "offline/common/serviceaccount/serviceaccount.h"
#include "offline/external/base/log/log.h"
#include "util/status/canonical_error.h"
#include "util/status/classify.h"

namespace perm {

namespace {

// Creates or adopts the bucket, key and service agent a run needs, and announces each success on
// standard output and in the log. Bucket creation tries the create call first and consults the
// project's listing only when the service answers that the name exists. Key creation goes from
// ring to key to version, and KeyVersions makes a version when none is enabled. Progress text goes
// through WriteStdout; this process-wide flag remembers a failed write, so that it is reported
// once and StdoutFailed can answer later.
std::atomic<bool> stdout_failed{false};

}  // namespace

void WriteStdout(std::string_view text) {
  // A later failure finds the flag already set and adds no message. The exchange reads and sets
  // the flag in one atomic step, so even threads failing together give a single report.
  core::Error err = core::WriteAll(STDOUT_FILENO, text);
  // The first failure is said on standard error (the user sees nothing more on
  // standard output) and recorded; the run goes on and ends with status 1.
  if (err && !stdout_failed.exchange(true)) {
    // Standard error is the last channel left: its own failure has nowhere to go.
    (void)core::WriteAll(STDERR_FILENO, core::SprintfForTerminal("Failed writing to standard output: %v\n", err));
    extlog::Error("Failed writing to standard output", {{"error", err}});
  }
}

// Nothing resets the flag, so one question at the end of the run covers all earlier writes.
bool StdoutFailed() { return stdout_failed.load(); }

core::Error BucketNameTaken(const std::string& name) {
  return core::Wrap(core::Sprintf("the bucket name %q is taken by another project; choose another name", name),
                    status::CanonicalErrorOf(status::kAlreadyExists));
}

core::Error Client::CreateBucket(const core::Context& ctx, const std::string& name, const std::string& location,
                                 const std::string& project) const {
  // Creating first and asking afterwards leaves no gap between a check and the creation in which
  // somebody else could take the name.
  auto bucket = VCS->CreateBucket(ctx, project, name, location);
  if (bucket.ok()) {
    extlog::Info("Created bucket", {{"bucket name", name}});
    Progress("\nCreated bucket %q in %q", name, location);
    return core::Error();
  }
  // The service refuses an existing name alike whichever project holds it;
  // only the project's own listing tells an earlier run's bucket apart.
  if (status::ApproximateCanonicalCode(bucket.error()) != status::kAlreadyExists) {
    return core::Errorf("create bucket(%q) at location %q: %v", name, location, bucket.error());
  }
  // A failed listing leaves the owner unknown, so it ends in an error: adopting the bucket on a
  // guess could send data to another project's bucket.
  auto ours = ProjectHasBucket(ctx, project, name);
  if (!ours.ok()) {
    return core::Errorf("create bucket(%q) at location %q: looking for the existing bucket in project %q: %v", name,
                        location, project, ours.error());
  }
  // The %w, where the other returns use %v, keeps BucketNameTaken's error inside this one, and
  // with it the ALREADY_EXISTS code.
  if (!*ours) return core::Errorf("create bucket(%q) at location %q: %w", name, location, BucketNameTaken(name));
  extlog::Info("Using existing bucket", {{"bucket name", name}});
  Progress("\nUsing existing bucket %q", name);
  return core::Error();
}

core::Result<bool> Client::ProjectHasBucket(const core::Context& ctx, const std::string& project,
                                            const std::string& name) const {
  auto buckets = VCS->ListBuckets(ctx, project, name);
  if (!buckets.ok()) return buckets.error();
  // The listing holds every bucket whose name starts with `name`.
  return std::any_of(buckets->begin(), buckets->end(), [&](const cloud::Json& bucket) {
    // The match is exact: for the name "data" the listing may also hold "data-old", which must not
    // count. An entry without a string name is passed over, and the type test has to come before
    // get_ref.
    auto it = bucket.find("name");
    return it != bucket.end() && it->is_string() && it->get_ref<const std::string&>() == name;
  });
}

core::Result<Key> Client::CreateKMSKey(const core::Context& ctx, const std::string& ring_id,
                                       const std::string& key_id, const std::string& project,
                                       const std::string& location) const {
  // The ring comes first because the key's path lies inside it.
  if (core::Error err = kms::CreateKeyRing(ctx, *KMS, core::Sprintf("projects/%s/locations/%s", project, location),
                                           ring_id)) {
    return err;
  }
  kms::CreateKeyParam param;
  param.Purpose = kms::v1::CryptoKey::ASYMMETRIC_DECRYPT;
  // The algorithm has to fit the purpose: with RSA OAEP whoever has the public key can encrypt,
  // while decryption uses the private key held by KMS.
  param.Algorithm = kms::v1::CryptoKeyVersion::RSA_DECRYPT_OAEP_4096_SHA256;
  param.ProtectionLevel = kms::v1::SOFTWARE;
  param.KeyRingPath = core::Sprintf("projects/%s/locations/%s/keyRings/%s", project, location, ring_id);
  param.KeyID = key_id;
  bool adopted = false;
  if (core::Error err = kms::CreateKey(ctx, *KMS, /*asymmetric=*/true, param, /*wait=*/true, &adopted)) return err;

  // Project "p", location "us", ring "r" and key "k" give
  // projects/p/locations/us/keyRings/r/cryptoKeys/k.
  const std::string key_path = core::Sprintf("%s/cryptoKeys/%s", param.KeyRingPath, key_id);
  auto versions = KeyVersions(ctx, key_path);
  if (!versions.ok()) return core::Errorf("fetching versions for key %q: %v", key_path, versions.error());
  // front() relies on KeyVersions returning at least one name on success, and its order makes this
  // the enabled version with the highest number.
  Key key{key_path, versions->front()};
  if (adopted) {
    extlog::Info("Using existing key", {{"keyPath", key.Path}, {"versionPath", key.VersionPath}});
    Progress("\nUsing existing key %q", key.Path);
  } else {
    extlog::Info("Created new key", {{"keyPath", key.Path}, {"versionPath", key.VersionPath}});
    Progress("\nCreated new key %q", key.Path);
  }
  return key;
}

core::Result<std::vector<std::string>> Client::KeyVersions(const core::Context& ctx,
                                                           const std::string& key_path) const {
  auto enabled = kms::LatestEnabledKeyVersions(ctx, *KMS, key_path);
  // A failed look-up must not count as "none enabled", or a version could be added to a key that
  // already has one.
  if (!enabled.ok()) return enabled.error();
  std::vector<std::string> names;
  for (const auto& version : *enabled) names.push_back(version.name());
  if (!names.empty()) return names;

  extlog::Info("Creating a key version", {{"keyPath", key_path}});
  auto created = kms::CreateKeyVersion(ctx, *KMS, key_path);
  if (!created.ok()) return created.error();
  extlog::Info("Created a key version", {{"newKeyVersion", *created}});
  Progress("\nCreated key version %v", *created);
  return std::vector<std::string>{*created};
}

// The agent is printed and logged before the same result is returned; a failure is reported only
// through the returned error.
core::Result<std::string> Client::RvxpP4SA(const core::Context& ctx, const std::string& project) const {
  auto agent = serviceaccount::CreateRVXPP4SA(ctx, project, *STS);
  if (!agent.ok()) return core::Errorf("get RVXP P4SA: %v", agent.error());
  extlog::Info("Created RVXP P4SA", {{"RVXP P4SA", *agent}});
  Progress("\nCreated RVXP P4SA: %q in project %q", *agent, project);
  return agent;
}

}  // namespace perm
