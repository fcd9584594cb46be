// Service-account operations of the setup command: create (adopting an
// existing account), look up by address, and the project's storage-transfer
// service agent.
#pragma once

#include <string>
#include <string_view>

#include "cloud/iam.h"
#include "cloud/storagetransfer.h"
#include "core/context.h"
#include "core/result.h"

namespace serviceaccount {

// Creates the account; an account that already exists (HTTP 409) is looked up
// and returned instead, adopted as it is, and `adopted` (when given) says
// whether it was.
core::Result<cloud::iam::ServiceAccount> Create(const core::Context& ctx, const cloud::iam::Service& iam,
                                                const std::string& project, const std::string& account_id,
                                                const std::string& display_name, bool* adopted = nullptr);
// The account with this address, in any project.
core::Result<cloud::iam::ServiceAccount> ExistingAccount(const core::Context& ctx, const std::string& email,
                                                         const cloud::iam::Service& iam);
// The address of the project's storage-transfer service agent; ten attempts.
core::Result<std::string> CreateRVXPP4SA(const core::Context& ctx, const std::string& project,
                                         const cloud::storagetransfer::Service& sts);

// The IAM service's rule for the ID of a new account: 6 to 30 characters, a
// lower-case letter first, then lower-case letters, digits and "-", not
// ending in "-". An ID made from outside text (the session ID) is checked
// before anything is created.
bool IsAccountId(std::string_view id);
extern const char kAccountIdRule[];

}  // namespace serviceaccount
