// Key, bucket and project policy changes.
#include "offline/customer_onboard/prendix/perm/grants.h"

#include "cloud/endpoints.h"
#include "core/format.h"
#include "offline/external/base/log/log.h"
#include "offline/external/dao/dao.h"
#include "util/retry/retry.h"

namespace perm {
namespace {

// Grants roles by reading a resource's policy, adding the members not yet in it and writing the
// whole policy back. Key grants are tried once, while bucket and project grants share one retry
// policy and read the policy afresh on each attempt. Key and project grants put all their roles
// into one write; bucket grants take one round per account and role. When nothing has to be added
// the write is skipped and the grant is announced as already there, which makes reruns harmless.
constexpr int64_t kPolicyWriteAttempts = 5;
// The policy version that may hold conditional bindings: every policy read
// asks for it.
constexpr int kConditionalPolicyVersion = 3;

// Policy writes: 1 s to 5 s between attempts, or the process's retry wait
// limit when shorter.
retry::BackoffPolicy PolicyWritePolicy() {
  const cloud::RequestLimits& limits = cloud::DefaultRequestLimits();
  // With a process limit of 2 s, for example, the 1 s wait stays and the 5 s wait becomes 2 s.
  return {limits.RetryWait(std::chrono::seconds(1)), limits.RetryWait(std::chrono::seconds(5)),
          kPolicyWriteAttempts};
}

// The vector is never deleted, so the references handed out stay valid until the process ends,
// even while other statics are being destroyed. Each call allocates a new one, so call it only to
// initialise a static.
const Roles& Table(std::initializer_list<const char*> roles) {
  return *new Roles(roles.begin(), roles.end());
}

// A policy names a member with its kind in front: "a@b" becomes "serviceAccount:a@b". Without the
// prefix the entry would not match one that is already in the policy.
std::string Member(const std::string& account) { return core::Sprintf("serviceAccount:%s", account); }

core::Error AddKMSIAMMember(const core::Context& ctx, const std::string& account, const std::string& key_path,
                            cloud::kms::Client& kms, const Roles& roles) {
  cloud::kms::v1::GetIamPolicyRequest get;
  get.set_resource(key_path);
  // A policy with conditional bindings is only handed to a reader that asks
  // for version 3; the policy is written back as read, conditions included.
  get.mutable_options()->set_requested_policy_version(kConditionalPolicyVersion);
  auto policy = kms.GetIamPolicy(ctx, get);
  if (!policy.ok()) return core::Errorf("iam policy for key %q: %v", key_path, policy.error());
  const std::string member = Member(account);
  bool added = false;
  // The |= runs AddMember for every role; a short-circuiting || would stop calling it after the
  // first addition. With the first role held and the second new, false then true leaves `added`
  // true.
  for (const std::string& role : roles) added |= cloud::kms::AddMember(*policy, role, member);
  // A rerun finds the roles granted: the policy is left as it is.
  if (!added) {
    extlog::Info("KMS IAM roles already granted", {{"service acc", member}, {"key", key_path}, {"roles", roles}});
    Progress("\n%q already has roles %s for %s", member, roles, key_path);
    return core::Error();
  }
  // Setting a policy replaces the old one entirely, so the request has to carry everything that
  // was read plus the additions. Sending the new bindings alone would take away all other access
  // to the key.
  cloud::kms::v1::SetIamPolicyRequest set;
  set.set_resource(key_path);
  *set.mutable_policy() = *policy;
  auto written = kms.SetIamPolicy(ctx, set);
  if (!written.ok()) return core::Errorf("set policy for key %q: %v", key_path, written.error());
  extlog::Info("Add KMS IAM policy", {{"service acc", member}, {"key", key_path}, {"roles", roles}});
  Progress("\nAdded %q with roles %s for %s", member, roles, key_path);
  return core::Error();
}

core::Error AddBucketIAMMember(const core::Context& ctx, const std::string& given_bucket, const std::string& account,
                               const std::string& role, const cloud::storage::Client& storage) {
  // The policy calls and the messages below work with the bucket name alone, so it is split from
  // the given path once, before the first attempt.
  const std::string bucket = dao::BucketNameFromPath(given_bucket).first;
  int attempt = 0;
  // Read, change and write all sit inside the retried function. If another writer changes the
  // policy in between and the write is refused, the next attempt starts from the newer policy
  // instead of sending the stale one again.
  core::Error err = retry::WithPolicy(ctx, retry::Always, PolicyWritePolicy(), [&]() -> core::Error {
    ++attempt;
    auto policy = storage.GetBucketPolicy(ctx, bucket);
    if (!policy.ok()) return core::Errorf("bucket %q get policy: %v", bucket, policy.error());
    const std::string member = Member(account);
    // AddMember answers false when the role is already held, and the empty error then ends the
    // retries. This also covers a write that took effect although its reply was an error: the next
    // attempt finds the role in place.
    if (!policy->AddMember(role, member)) {
      extlog::Info("Bucket IAM role already granted", {{"service account", member}, {"role", role}, {"bucket", bucket}});
      Progress("\n%q already has role %q on bucket %q", member, role, bucket);
      return core::Error();
    }
    auto written = storage.SetBucketPolicy(ctx, bucket, *policy);
    if (!written.ok()) {
      return core::Errorf("attempt %v of %v, bucket %q set policy: %v", attempt, kPolicyWriteAttempts, bucket,
                          written.error());
    }
    extlog::Info("Add bucket IAM", {{"service account", member}, {"role", role}, {"bucket", bucket}});
    Progress("\nAdded %q with role %q to bucket %q", member, role, bucket);
    return core::Error();
  });
  if (err) {
    return core::Errorf("failed to update IAM policy for bucket %q after retrying %v times with error %v", bucket,
                        kPolicyWriteAttempts, err);
  }
  return core::Error();
}

}  // namespace

const Roles& LAKeyRoles() {
  // A local static is initialised once, on the first call, even when threads arrive together;
  // later calls return the same table.
  static const Roles& r = Table({"roles/cloudkms.publicKeyViewer", "roles/cloudkms.cryptoKeyDecrypter"});
  return r;
}
// Unlike LAKeyRoles this leaves out the decrypter role: the public key can be fetched, and so used
// to encrypt, but this grant does not allow decryption.
const Roles& EdgeKeyRoles() {
  static const Roles& r = Table({"roles/cloudkms.publicKeyViewer"});
  return r;
}
const Roles& ExportKeyRoles() {
  static const Roles& r = Table({"roles/cloudkms.publicKeyViewer"});
  return r;
}
const Roles& BucketRoles() {
  static const Roles& r = Table({"roles/storage.admin"});
  return r;
}
const Roles& RVXPRoles() {
  static const Roles& r = Table({"roles/pubsub.editor"});
  return r;
}
const Roles& LoggingRoles() {
  static const Roles& r = Table({"roles/logging.logWriter"});
  return r;
}
const Roles& OnlineRoles() {
  static const Roles& r =
      Table({"roles/storagetransfer.admin", "roles/pubsub.editor", "roles/monitoring.metricWriter"});
  return r;
}
const Roles& CorvaneRoles() {
  static const Roles& r =
      Table({"roles/vkehub.connect", "roles/logging.logWriter", "roles/monitoring.dashboardEditor",
             "roles/opsconfigmonitoring.resourceMetadata.writer", "roles/tarnwell.resourceMetadata.writer",
             "roles/storagetransfer.transferAgent", "roles/compute.viewer"});
  return r;
}
const Roles& CorvaneRegistrationRoles() {
  static const Roles& r = Table({"roles/vkehub.admin"});
  return r;
}

// The session and `env` shape the account name, while `sa_project` is passed on separately, so the
// account may live in a different project from the resource it is granted.
std::string ApplianceAccountEmail(const std::string& session_id, const std::string& sa_project,
                                  const std::string& env) {
  return cloud::ServiceAccountEmail(dao::ExternalAccountName(session_id, env), sa_project);
}

core::Error KMSPermission(const core::Context& ctx, const std::string& session_id, const std::string& sa_project,
                          const Client& client, const Key& key, const Roles& roles, const std::string& env) {
  const std::string account = ApplianceAccountEmail(session_id, sa_project, env);
  // The grant goes to key.Path and not key.VersionPath, because IAM policies are attached to keys
  // and cover all versions of the key.
  if (core::Error err = AddKMSIAMMember(ctx, account, key.Path, *client.KMS, roles)) {
    return core::Errorf("add Velmor Cloud KMS IAM failed for key %q: %v", key.Path, err);
  }
  return core::Error();
}

core::Error BucketPermission(const core::Context& ctx, const std::string& bucket,
                             const std::vector<std::string>& accounts, const Roles& roles, const Client& client) {
  // The first failure stops both loops and leaves the earlier grants in place; a rerun finds them
  // and goes on. Two accounts with one role make two rounds, each with its own five attempts. An
  // empty list grants nothing and succeeds.
  for (const std::string& account : accounts) {
    for (const std::string& role : roles) {
      if (core::Error err = AddBucketIAMMember(ctx, bucket, account, role, *client.VCS)) {
        return core::Errorf("add bucket IAM failed for bucket %q, grant role %q to service account %q: %v", bucket,
                            role, account, err);
      }
    }
  }
  return core::Error();
}

core::Error ProjectPermission(const core::Context& ctx, const Client& client, const std::string& project,
                              const std::string& account, const Roles& roles) {
  int attempt = 0;
  const int total = static_cast<int>(kPolicyWriteAttempts);
  // Declared outside the retried function, because the announcement after the retries depends on
  // what the last attempt found.
  bool added = false;
  core::Error err = retry::WithPolicy(ctx, retry::Always, PolicyWritePolicy(), [&]() -> core::Error {
    ++attempt;
    auto policy = client.CS->GetIamPolicy(ctx, project, kConditionalPolicyVersion);
    if (!policy.ok()) return core::Errorf("getting IAM policy for project %q: %v", project, policy.error());
    const std::string member = core::Sprintf("serviceAccount:%v", account);
    // Reset for each attempt: if the first adds a role but its write fails, and the second finds
    // all roles held, a leftover true would cause a needless write and a wrong announcement.
    added = false;
    for (const std::string& role : roles) added |= policy->AddMember(role, member);
    if (!added) return core::Error();
    auto written = client.CS->SetIamPolicy(ctx, project, *policy);
    if (!written.ok()) {
      // Logged for each failed write, so a failure that a later attempt makes good still leaves a
      // trace.
      extlog::Error("Setting IAM policy", {{"project", project}, {"attempt", attempt}, {"total attempts", total}});
      return core::Errorf("setting IAM policy for project %q: %v (attempt #%d/%d)", project, written.error(), attempt,
                          total);
    }
    return core::Error();
  });
  if (err) return core::Errorf("setting IAM policy for project %q after retrying %v times: %v", project, total, err);
  // The outcome is announced after the retries have ended, so it is printed once however many
  // attempts were needed.
  if (!added) {
    extlog::Info("Project IAM roles already granted",
                 {{"service account", account}, {"roles", roles}, {"project", project}});
    Progress("\n%q already has roles %s in project %q", account, roles, project);
    return core::Error();
  }
  extlog::Info("Add project IAM", {{"service account", account}, {"roles", roles}, {"project", project}});
  Progress("\nAdded %q with roles %s to project %q", account, roles, project);
  return core::Error();
}

}  // namespace perm
