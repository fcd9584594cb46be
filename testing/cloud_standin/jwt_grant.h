// Checks a signed JWT grant (RS256) of the token endpoint against the public
// keys seeded for service accounts: signature, issuer, audience and lifetime.
#pragma once

#include <string>

#include "core/clock.h"
#include "core/result.h"
#include "state.h"

namespace standin {

// The e-mail address of the account whose key signed `assertion`; the error's
// text is the OAuth error description.
core::Result<std::string> VerifyJwtGrant(const State& state, const std::string& assertion, const std::string& token_url,
                                         core::Time now);

}  // namespace standin
