// API enabling, resource creation and permission grants, in run order.
#include "offline/customer_onboard/prendix/setup/steps.h"

#include "core/format.h"
#include "offline/common/serviceaccount/serviceaccount.h"
#include "offline/customer_onboard/prendix/perm/apis.h"
#include "offline/customer_onboard/prendix/perm/grants.h"
#include "offline/external/base/log/log.h"
#include "offline/external/dao/dao.h"
#include "util/status/classify.h"

namespace prendix {
namespace {

// Picks the appliance types that need the online accounts. GrantPermissions tests the same two
// types before it uses res.ServiceAccount and res.RVXPP4SA, so a type added in only one of the two
// places would get accounts without grants, or grants for empty account names.
bool IsOnline(const perm::Flags& f) { return f.ApplianceType == perm::kEnabled || f.ApplianceType == perm::kRudire; }

// The key in use for an existing key version: the version path without its
// last two pieces.
core::Result<perm::Key> ExistingKey(const std::string& version_path) {
  // Only the slashes are looked at: ".../cryptoKeys/k/cryptoKeyVersions/3" is cut before
  // "/cryptoKeyVersions" and gives ".../cryptoKeys/k". A path without a slash is an error, while
  // one with a single slash, such as "k/3", gives an empty key path and no error.
  size_t last = version_path.rfind('/');
  if (last == std::string::npos) {
    return core::Errorf("existing key path %q is not a key version resource name", version_path);
  }
  // With the last slash at index 0, last - 1 would wrap round to npos and the search would cover
  // the whole string again.
  size_t second = last == 0 ? std::string::npos : version_path.rfind('/', last - 1);
  std::string key_path = second == std::string::npos ? "" : version_path.substr(0, second);
  return perm::Key{key_path, version_path};
}

// A key's resource name ("projects/*/locations/*/keyRings/*/cryptoKeys/*"),
// not a version's.
bool NamesKey(const std::string& path) {
  // Compares the 11 characters before the last slash with "/cryptoKeys", which is 11 long.
  // ".../cryptoKeys/k" matches; ".../cryptoKeyVersions/3" has "KeyVersions" there and does not.
  // The test last >= 11 keeps the subtraction from wrapping on short paths.
  const size_t last = path.rfind('/');
  return last != std::string::npos && last >= 11 && path.compare(last - 11, 11, "/cryptoKeys") == 0;
}

// Fills res.ServiceAccount and res.RVXPP4SA, which GrantPermissions later names as members. An
// account given in the flags is taken as it stands, with no create call.
core::Error CreateOnlineAccounts(const core::Context& ctx, const perm::Flags& f, const perm::Client& client,
                                 const std::string& project, perm::Resources& res) {
  res.ServiceAccount = f.ExistingCustServiceAcc;
  if (res.ServiceAccount.empty()) {
    bool adopted = false;
    // The account name is built from the session ID, so a rerun of the session asks for the same
    // account. The adopted flag only chooses which progress line is printed.
    auto account = serviceaccount::Create(
        ctx, *client.IS, project, dao::ExternalAccountName(f.SessionID, ""),
        core::Sprintf("Service Account for Appliance session %q to use online transfer", f.SessionID), &adopted);
    if (!account.ok()) {
      return core::Errorf("creating service account in %q for online transfer: %v", project, account.error());
    }
    res.ServiceAccount = account->email;
    perm::Progress(adopted ? "\nUsing existing service account %q for online transfer"
                           : "\nCreated service account %q for online transfer",
                   res.ServiceAccount);
  }
  // Outside the block above, because the agent is needed even when the online account was given.
  // If this fails, an account created above stays in the project.
  auto agent = client.RvxpP4SA(ctx, project);
  if (!agent.ok()) return core::Errorf("creating RVXP P4SA: %v", agent.error());
  res.RVXPP4SA = *agent;
  perm::Progress("\nCreated RVXP P4SA %q for online transfer", res.RVXPP4SA);
  return core::Error();
}

core::Error CreateRegistrationAccount(const core::Context& ctx, const perm::Flags& f, const perm::Client& client,
                                      const std::string& project, perm::Resources& res) {
  res.CorvaneRegistrationSA = f.ExistingCorvaneSA;
  if (!res.CorvaneRegistrationSA.empty()) return core::Error();
  bool adopted = false;
  // The account ID is fixed and not built from the session ID, so every session in a project asks
  // for the same account; adopted then selects the "Using existing" message.
  auto account = serviceaccount::Create(ctx, *client.IS, project, "vke-register-sa",
                                        "Service Account for Corvane cluster registration", &adopted);
  if (!account.ok()) {
    return core::Errorf("creating service account in %q for corvane cluster registration: %v", project,
                        account.error());
  }
  res.CorvaneRegistrationSA = account->email;
  perm::Progress(adopted ? "\nUsing existing service account %q for Corvane cluster registration"
                         : "\nCreated service account %q for Corvane cluster registration",
                 res.CorvaneRegistrationSA);
  return core::Error();
}

// A new bucket name is free when no bucket has it, and usable when the
// project holds it; a bucket the caller may not read is another project's.
core::Error CheckNewBucket(const core::Context& ctx, const std::string& name, const perm::Client& client,
                           const std::string& project) {
  auto bucket = client.VCS->GetBucket(ctx, name);
  if (!bucket.ok()) {
    const status::Code code = status::ApproximateCanonicalCode(bucket.error());
    // Not found settles the matter with one read: the name is free, and the project's buckets need
    // not be listed.
    if (code == status::kNotFound) return core::Error();
    // Permission denied goes on to the ownership lookup, just as a successful read does. Both show
    // that the name is in use, and being able to read a bucket does not prove that this project
    // holds it.
    if (code != status::kPermissionDenied) return core::Errorf("reading bucket %q: %w", name, bucket.error());
  }
  auto ours = client.ProjectHasBucket(ctx, project, name);
  if (!ours.ok()) return core::Errorf("looking for bucket %q in project %q: %w", name, project, ours.error());
  if (!*ours) return perm::BucketNameTaken(name);
  return core::Error();
}

// An existing bucket must exist. One the caller may not read is used as
// given: reading a bucket takes a right that changing its policy does not,
// and its grants will tell whether the run may change it.
core::Error CheckExistingBucket(const core::Context& ctx, const std::string& given, const perm::Client& client) {
  // The settings may carry a path after the name: "landing-bucket/in/" is read as
  // "landing-bucket".
  const std::string name = dao::BucketNameFromPath(given).first;
  auto bucket = client.VCS->GetBucket(ctx, name);
  if (bucket.ok()) return core::Error();
  const status::Code code = status::ApproximateCanonicalCode(bucket.error());
  if (code == status::kNotFound) {
    // The wrapped error keeps the cause's status code, so callers can still classify the result as
    // kNotFound although the text is the check's own.
    return core::Wrap(core::Sprintf("the bucket %q does not exist", name), bucket.error());
  }
  if (code == status::kPermissionDenied) {
    extlog::Info("Existing bucket could not be read; used as given", {{"bucket", name}, {"error", bucket.error()}});
    return core::Error();
  }
  return core::Errorf("reading bucket %q: %w", name, bucket.error());
}

}  // namespace

core::Error CheckBucketChoice(const core::Context& ctx, const perm::Flags& flags, const perm::Client& client,
                              const std::string& project) {
  if (!flags.CreateBucketName.empty()) return CheckNewBucket(ctx, flags.CreateBucketName, client, project);
  if (!flags.ExistingBucketName.empty()) return CheckExistingBucket(ctx, flags.ExistingBucketName, client);
  // With neither name set there is nothing to check, and no request is made.
  return core::Error();
}

core::Error EnableAPIs(const core::Context& ctx, const perm::Flags& flags, const perm::Client& client,
                       const std::string& project) {
  // Stays empty for a type other than the two below; perm::EnableAPIs is still called, with the
  // empty list.
  std::vector<std::string> apis;
  if (flags.ApplianceType == perm::kRudire) {
    apis = perm::OnlineAPIs();
    // begin() and end() come from two separate calls, which is valid only while
    // perm::CorvaneAPIs() returns a reference to one and the same list.
    apis.insert(apis.end(), perm::CorvaneAPIs().begin(), perm::CorvaneAPIs().end());
  } else if (flags.ApplianceType == perm::kEnabled) {
    apis = perm::OnlineAPIs();
  }
  if (core::Error err = perm::EnableAPIs(ctx, project, apis, client)) return core::Errorf("enable APIs in project: %w", err);
  return core::Error();
}

core::Result<perm::Resources> CreateResources(const core::Context& ctx, const perm::Flags& f,
                                              const perm::Client& client, const std::string& project,
                                              const std::string& key_location) {
  perm::Resources res;
  // Kept exactly as given, including any path after the name. A new bucket's name replaces it
  // below, so the new one wins when both are set.
  res.Bucket = f.ExistingBucketName;
  if (!f.CreateBucketName.empty()) {
    if (core::Error err = client.CreateBucket(ctx, f.CreateBucketName, f.CreateBucketLoc, project)) {
      return core::Errorf("creating bucket %v", err);
    }
    res.Bucket = f.CreateBucketName;
  }

  // The order of these branches is the precedence: UseVMEK beats CreateNewKey, which beats a given
  // path. In this first case res.Key stays unset and GrantPermissions makes no key grant.
  if (f.UseVMEK) {
    // The provider-managed key: nothing to create or adopt.
  } else if (f.CreateNewKey) {
    // Both names derive from the session ID: session "S5" gives "LA-S5-ring" and "LA-S5-key". A
    // rerun therefore finds its first ring and key again; changing the pattern would make it
    // create new ones.
    const std::string ring = core::Sprintf("LA-%s-ring", f.SessionID);
    const std::string key = core::Sprintf("LA-%s-key", f.SessionID);
    extlog::Info("Creating new key", {{"session id", f.SessionID}, {"ring name", ring}, {"key name", key},
                                      {"loc", key_location}, {"projID", project}});
    auto created = client.CreateKMSKey(ctx, ring, key, project, key_location);
    if (!created.ok()) return core::Errorf("creating cloud kms key: %v", created.error());
    res.Key = *created;
  } else if (NamesKey(f.ExistingKeyPath)) {
    // A key chosen in the dialogue without an enabled version: one is made
    // now, after every check (perm::Client::KeyVersions announces it).
    auto versions = client.KeyVersions(ctx, f.ExistingKeyPath);
    if (!versions.ok()) return core::Errorf("fetching versions for key %q: %v", f.ExistingKeyPath, versions.error());
    // front() on an empty list is undefined, so this line depends on a successful KeyVersions
    // result holding at least one version.
    res.Key = perm::Key{f.ExistingKeyPath, versions->front()};
  } else {
    // Takes whatever is left, the empty path included, which ExistingKey turns into an error. The
    // version is not looked up in the service here.
    auto existing = ExistingKey(f.ExistingKeyPath);
    if (!existing.ok()) return existing.error();
    res.Key = *existing;
  }

  if (IsOnline(f)) {
    if (core::Error err = CreateOnlineAccounts(ctx, f, client, project, res)) return err;
  }
  // kRudire passes both tests, so it gets the online accounts and then the registration account.
  if (f.ApplianceType == perm::kRudire) {
    if (core::Error err = CreateRegistrationAccount(ctx, f, client, project, res)) return err;
  }
  extlog::Info("Resources created successfully");
  return res;
}

// Expects the res that CreateResources filled for the same flags. The customer's grants go to
// project, while sa_project only serves to locate the appliance account. A failure leaves the
// grants made before it in place.
core::Error GrantPermissions(const core::Context& ctx, const perm::Flags& f, const perm::Client& client,
                             const perm::Resources& res, const std::string& project, const std::string& sa_project,
                             const std::string& env) {
  const bool enabled = f.ApplianceType == perm::kEnabled;
  const bool disabled = f.ApplianceType == perm::kDisabled;
  const bool rudire = f.ApplianceType == perm::kRudire;

  // The key, for the appliance account.
  if (!f.UseVMEK && res.Key) {
    // ExportSession decides first, whatever the appliance type; only then does the type choose
    // between the other two role sets.
    const perm::Roles& roles = f.ExportSession          ? perm::ExportKeyRoles()
                               : (enabled || disabled) ? perm::LAKeyRoles()
                                                       : perm::EdgeKeyRoles();
    // Comes before the bucket and project grants, so a refused key policy ends the step with
    // neither of those touched.
    if (core::Error err = perm::KMSPermission(ctx, f.SessionID, sa_project, client, *res.Key, roles, env)) {
      return core::Errorf("granting permission on CMEK: %v", err);
    }
  }
  // The bucket, for the appliance account and the tenant agent.
  if (enabled || disabled) {
    // kRudire is left out here: its bucket grants go only to the online account and the service
    // agent below.
    const std::vector<std::string> accounts = {perm::ApplianceAccountEmail(f.SessionID, sa_project, env),
                                               f.TenantRVXPP4SA};
    if (core::Error err = perm::BucketPermission(ctx, res.Bucket, accounts, perm::BucketRoles(), client)) {
      return core::Errorf("granting permission on bucket: %v", err);
    }
  }
  // kEnabled passes this test and the one above, so four accounts get the bucket roles. Each
  // account takes its own policy read and write, eight requests when none fails.
  if (enabled || rudire) {
    // The bucket, for the online account and the service agent.
    if (core::Error err = perm::BucketPermission(ctx, res.Bucket, {res.ServiceAccount, res.RVXPP4SA},
                                                 perm::BucketRoles(), client)) {
      return core::Errorf("granting permission on bucket: %v for online transfer", err);
    }
    // The project, for the service agent.
    if (core::Error err = perm::ProjectPermission(ctx, client, project, res.RVXPP4SA, perm::RVXPRoles())) {
      return core::Errorf("granting %s permission on project: %v", res.RVXPP4SA, err);
    }
  }
  // Adds the account to the error text, since the calls below differ in account and roles but
  // share one project.
  auto project_grant = [&](const std::string& account, const perm::Roles& roles) -> core::Error {
    if (core::Error err = perm::ProjectPermission(ctx, client, project, account, roles)) {
      return core::Errorf("granting %s permission on project: %v", account, err);
    }
    return core::Error();
  };
  if (enabled) {  // The project, logging roles for the online account.
    if (core::Error err = project_grant(res.ServiceAccount, perm::LoggingRoles())) return err;
  }
  if (rudire) {  // The project, for the online and the registration accounts.
    // A copy, so that appending the Corvane roles leaves the list behind perm::OnlineRoles()
    // unchanged for other callers.
    perm::Roles online = perm::OnlineRoles();
    online.insert(online.end(), perm::CorvaneRoles().begin(), perm::CorvaneRoles().end());
    if (core::Error err = project_grant(res.ServiceAccount, online)) return err;
    if (core::Error err = project_grant(res.CorvaneRegistrationSA, perm::CorvaneRegistrationRoles())) return err;
  }
  // Leaves out kRudire, whose online account received these roles in the combined list above. For
  // kEnabled the logging roles are already granted by now and remain if this grant fails.
  if (enabled) {  // The project, online roles for the online account.
    if (core::Error err = project_grant(res.ServiceAccount, perm::OnlineRoles())) return err;
  }
  return core::Error();
}

}  // namespace prendix
