// The three cloud steps of a run: API enabling, resource creation and the
// permission grants. Each stops at its first error; nothing is rolled back.
// Beside them, a check of the bucket choice that only reads.
#pragma once

#include <string>

#include "core/context.h"
#include "core/result.h"
#include "offline/customer_onboard/prendix/perm/client.h"
#include "offline/customer_onboard/prendix/perm/settings.h"

namespace prendix {

core::Error EnableAPIs(const core::Context& ctx, const perm::Flags& flags, const perm::Client& client,
                       const std::string& project);

core::Result<perm::Resources> CreateResources(const core::Context& ctx, const perm::Flags& flags,
                                              const perm::Client& client, const std::string& project,
                                              const std::string& key_location);

// Whether the bucket choice of the settings can be carried out, by reads only
// (for the checks made before anything is written): a new bucket name that
// another project holds is perm::BucketNameTaken, while one the project holds
// passes (CreateResources adopts it); an existing bucket (the part of the name
// before any "/") that does not exist is NOT_FOUND, naming it. When both names
// are set only the new one is checked, as only it is used.
core::Error CheckBucketChoice(const core::Context& ctx, const perm::Flags& flags, const perm::Client& client,
                              const std::string& project);

core::Error GrantPermissions(const core::Context& ctx, const perm::Flags& flags, const perm::Client& client,
                             const perm::Resources& res, const std::string& project, const std::string& sa_project,
                             const std::string& env);

}  // namespace prendix
