// Service accounts and the storage-transfer service agent.
#include "offline/common/serviceaccount/serviceaccount.h"

#include <algorithm>

#include "cloud/endpoints.h"
#include "cloud/service_error.h"
#include "core/format.h"
#include "offline/external/base/log/log.h"
#include "util/retry/retry.h"

namespace serviceaccount {
namespace {

// Creates or finds service accounts and fetches the transfer agent's address, wrapping failures in
// errors that name the account or project. Create sends the insert first and turns to
// ExistingAccount only on a conflict, so a repeated call with the same ID ends with the same
// account. CreateRVXPP4SA runs its request under the retry policy built here, while the account
// calls add no retry of their own. IsAccountId is a separate check that Create does not call, so
// callers run it beforehand.
constexpr int64_t kServiceAgentAttempts = 10;

// 1 s to 300 s between attempts, or the process's retry wait limit when
// shorter.
retry::BackoffPolicy ServiceAgentPolicy() {
  const cloud::RequestLimits& limits = cloud::DefaultRequestLimits();
  // The count includes the first try, so ten attempts have at most nine waits between them.
  return {limits.RetryWait(std::chrono::seconds(1)), limits.RetryWait(std::chrono::seconds(300)),
          kServiceAgentAttempts};
}

bool IsConflict(const core::Error& err) {
  // An error of another kind gives null here and counts as no conflict.
  const auto* service = core::As<cloud::ServiceError>(err);
  return service && service->http_status() == 409;
}

}  // namespace

core::Result<cloud::iam::ServiceAccount> Create(const core::Context& ctx, const cloud::iam::Service& iam,
                                                const std::string& project, const std::string& account_id,
                                                const std::string& display_name, bool* adopted) {
  // Cleared before the request, so a failed call leaves false even if the caller passed in true.
  if (adopted) *adopted = false;
  auto account = iam.CreateServiceAccount(ctx, project, account_id, display_name);
  if (account.ok()) {
    extlog::Info("Created service account", {{"email", account->email}});
    return account;
  }
  if (IsConflict(account.error())) {
    // The requested display name is not applied to an adopted account. If the lookup fails, its
    // error replaces the conflict.
    auto existing = ExistingAccount(ctx, cloud::ServiceAccountEmail(account_id, project), iam);
    if (!existing.ok()) return existing;
    extlog::Info("Using existing service account", {{"email", existing->email}});
    if (adopted) *adopted = true;
    return existing;
  }
  return core::Errorf("creating account %q in project %q: %w", account_id, project, account.error());
}

core::Result<cloud::iam::ServiceAccount> ExistingAccount(const core::Context& ctx, const std::string& email,
                                                         const cloud::iam::Service& iam) {
  extlog::Info("Looking up existing account", {{"name", core::Sprintf("projects/-/serviceAccounts/%s", email)}});
  // The "-" stands in for the project ID, as the address alone identifies the account.
  auto account = iam.GetServiceAccount(ctx, "-", email);
  if (!account.ok()) return core::Errorf("getting account %q: %w", email, account.error());
  return account;
}

core::Result<std::string> CreateRVXPP4SA(const core::Context& ctx, const std::string& project,
                                         const cloud::storagetransfer::Service& sts) {
  std::string email;
  // Even a 403 is retried, so a lasting refusal uses up all ten attempts before it is reported.
  core::Error err = retry::WithPolicy(ctx, retry::Always, ServiceAgentPolicy(), [&]() -> core::Error {
    auto agent = sts.GetServiceAgent(ctx, project);
    if (!agent.ok()) return core::Errorf("get RVXP P4SA (project ID %q): %v", project, agent.error());
    extlog::Info("Created RVXP P4SA", {{"RVXP P4SA", agent->account_email}, {"Project ID", project}});
    email = agent->account_email;
    return core::Error();
  });
  if (err) return core::Errorf("retry CreateRVXPP4SA failed %v times: %v", kServiceAgentAttempts, err);
  return email;
}

const char kAccountIdRule[] =
    "6 to 30 characters: a lower-case letter, then lower-case letters, digits or \"-\", not ending in \"-\"";

bool IsAccountId(std::string_view id) {
  constexpr size_t kMinLength = 6, kMaxLength = 30;
  // Plain ASCII ranges keep the result independent of the locale and reject the bytes of
  // multi-byte UTF-8 characters.
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The length test comes first, so front() and back() never read an empty view. For example,
  // "la-s1" has 5 characters and fails, while "la-ses1" has 7 and passes.
  if (id.size() < kMinLength || id.size() > kMaxLength || !lower(id.front()) || id.back() == '-') return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return lower(c) || digit(c) || c == '-'; });
}

}  // namespace serviceaccount
