// The three cloud steps of a run: API enabling, resource creation and the
// permission grants. Each stops at its first error; nothing is rolled back.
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

core::Error GrantPermissions(const core::Context& ctx, const perm::Flags& flags, const perm::Client& client,
                             const perm::Resources& res, const std::string& project, const std::string& sa_project,
                             const std::string& env);

}  // namespace prendix
