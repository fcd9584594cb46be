// Checks before the first write: the settings' form, the IDs made from the
// session ID, then reads of the key and the accounts the settings name.
#include "offline/customer_onboard/prendix/setup/prewrite_checks.h"

#include "core/format.h"
#include "offline/common/kms/kms.h"
#include "offline/common/serviceaccount/serviceaccount.h"
#include "offline/customer_onboard/prendix/setup/settings.h"
#include "offline/customer_onboard/prendix/setup/steps.h"
#include "offline/external/base/log/log.h"
#include "re2/re2.h"
#include "util/status/classify.h"

namespace prendix {
namespace {

bool IsRezeza(const perm::Flags& f) { return f.ApplianceType == perm::kEnabled || f.ApplianceType == perm::kDisabled; }
// The online account and the service agent are set up for these types.
bool UsesOnlineAccounts(const perm::Flags& f) { return f.ApplianceType == perm::kEnabled || f.ApplianceType == perm::kRudire; }
bool UsesExistingKey(const perm::Flags& f) { return !f.UseVMEK && !f.CreateNewKey; }

// A session ID is empty only when the order gave none (flags and the dialogue
// ask for one): nothing could be named after it.
core::Error CheckSessionGiven(const perm::Flags& f) {
  if (!f.SessionID.empty()) return core::Error();
  return core::Errorf("appliance order %q has no session ID: the appliance account and the summary file are named "
                      "after it (ask the Appliance support team for it, and run with --session_id and the other "
                      "settings instead of --appliance_name)",
                      f.ApplianceResource);
}

// A Rezeza appliance's bucket is shared with the tenant's transfer account:
// without it the bucket grant would name no member.
core::Error CheckTransferAccountGiven(const perm::Flags& f) {
  if (!IsRezeza(f) || !f.TenantRVXPP4SA.empty()) return core::Error();
  return core::New("no transfer service account: a Rezeza appliance's bucket is shared with the tenant project's "
                   "transfer service account, which the Appliance support team shares; give it with "
                   "--tenant_rvxp_p4sa");
}

core::Error CheckLocally(const perm::Flags& f, bool key_version_to_make, const RunPlace& place) {
  if (core::Error err = CheckSessionGiven(f)) return err;
  if (core::Error err = CheckRunSettings(f, key_version_to_make)) return err;
  // The appliance account's ID is also the online account's; with it the
  // new key ring's and key's IDs made from the session ID are right too.
  if (core::Error err = CheckApplianceAccount(f, place.sa_project, place.env)) return err;
  return CheckTransferAccountGiven(f);
}

// An account named for adoption must exist. Reading an account needs rights
// in its project that granting it roles does not: a refused read (403) is no
// proof of anything, and the run goes on. Any other failure of the read ends
// the run, which has written nothing yet.
core::Error CheckAccountExists(const core::Context& ctx, const perm::Client& client, std::string_view source,
                               const std::string& email) {
  auto account = serviceaccount::ExistingAccount(ctx, email, *client.IS);
  if (account.ok()) return core::Error();
  const status::Code code = status::ApproximateCanonicalCode(account.error());
  if (code == status::kNotFound) return core::Errorf("%s %q: no service account has this address", source, email);
  if (code == status::kPermissionDenied) {
    extlog::Info("Existing account could not be read", {{"email", email}, {"error", account.error()}});
    return core::Error();
  }
  return core::Errorf("%s %q: the service account could not be looked up: %v", source, email, account.error());
}

core::Error CheckByReading(const core::Context& ctx, const perm::Flags& f, bool key_version_to_make,
                           const perm::Client& client, const RunPlace& place, SettingsFrom from) {
  // The bucket first: an existing one must exist, a new name must be free or
  // the project's own.
  if (core::Error err = CheckBucketChoice(ctx, f, client, place.project)) return err;
  if (UsesExistingKey(f)) {
    core::Error err = key_version_to_make ? kms::CheckDecryptKey(ctx, *client.KMS, f.ExistingKeyPath)
                                          : kms::CheckUsableKeyVersion(ctx, *client.KMS, f.ExistingKeyPath);
    if (err) return err;
  }
  const bool flags = from == SettingsFrom::kFlags;
  if (UsesOnlineAccounts(f) && !f.ExistingCustServiceAcc.empty()) {
    if (core::Error err = CheckAccountExists(
            ctx, client, flags ? "--existing_customer_sa" : "existing customer service account",
            f.ExistingCustServiceAcc)) {
      return err;
    }
  }
  if (f.ApplianceType == perm::kRudire && !f.ExistingCorvaneSA.empty()) {
    if (core::Error err = CheckAccountExists(
            ctx, client, flags ? "--existing_corvane_sa" : "existing Corvane service account", f.ExistingCorvaneSA)) {
      return err;
    }
  }
  return core::Error();
}

}  // namespace

core::Error CheckOrderProject(std::string_view appliance_name, std::string_view project) {
  static const re2::RE2 kOrderName("projects/([^/]+)/locations/[^/]+/appliances/[^/]+");
  std::string order_project;
  if (!RE2::FullMatch(appliance_name, kOrderName, &order_project)) {
    return core::Errorf("invalid --appliance_name %q: its format is "
                        "projects/<project_id>/locations/<location>/appliances/<appliance_id>",
                        appliance_name);
  }
  if (order_project == project) return core::Error();
  return core::Errorf("the appliance order %q is in project %q, but velctl's default project, where the setup is "
                      "made, is %q: run 'velctl config set project %s' and run prendix again",
                      appliance_name, order_project, project, order_project);
}

core::Error CheckBeforeFirstWrite(const core::Context& ctx, const perm::Flags& flags, bool key_version_to_make,
                                  const perm::Client& client, [[maybe_unused]] const RunPlace& place, SettingsFrom from) {
  if (core::Error err = CheckLocally(flags, key_version_to_make, place)) return err;
  return CheckByReading(ctx, flags, key_version_to_make, client, place, from);
}

}  // namespace prendix
