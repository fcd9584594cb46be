// IAM role grants on the key, the bucket and the project: one
// read-modify-write of the resource's policy per grant.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "offline/customer_onboard/prendix/perm/client.h"

namespace perm {

using Roles = std::vector<std::string>;

const Roles& LAKeyRoles();
const Roles& EdgeKeyRoles();
const Roles& ExportKeyRoles();
const Roles& BucketRoles();
const Roles& RVXPRoles();
const Roles& LoggingRoles();
const Roles& OnlineRoles();
const Roles& CorvaneRoles();
const Roles& CorvaneRegistrationRoles();

// The appliance account's address: "la-<session id>@<sa project>.<domain>".
std::string ApplianceAccountEmail(const std::string& session_id, const std::string& sa_project,
                                  const std::string& env);

// Grants `roles` on the key to the appliance account; tried once.
core::Error KMSPermission(const core::Context& ctx, const std::string& session_id, const std::string& sa_project,
                          const Client& client, const Key& key, const Roles& roles, const std::string& env);
// Grants each role on the bucket to each account; each grant tried five times.
core::Error BucketPermission(const core::Context& ctx, const std::string& bucket,
                             const std::vector<std::string>& accounts, const Roles& roles, const Client& client);
// Grants each role on the project to the account (cloud::IamPolicy::AddMember:
// a role the account already holds is left as it is, so a rerun adds nothing);
// tried five times.
core::Error ProjectPermission(const core::Context& ctx, const Client& client, const std::string& project,
                              const std::string& account, const Roles& roles);

}  // namespace perm
