// Dark-launch defaults: candidate values of privacy attributes recorded in an
// outgoing context's dark-launch evaluation instead of its request part.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "core/replaceable.h"
#include "privacy/context/maybeapplydefaults/maybeapplydefaults.h"
#include "privacy/context/proto/privacy_context.pb.h"

namespace privacycontext {

// True with probability one half: a draw of 0 from {0, 1} with the
// process's random source.
core::Replaceable<bool()>& CoinFlipOp();
inline bool CoinFlip() { return CoinFlipOp()(); }

// Whether the evaluation registry has an entry for an identifier; tests put
// registered identifiers in its place.
core::Replaceable<bool(int64_t)>& IsRegisteredOp();

// Records each configured dark-launch default in the evaluation of `pc`
// (an evaluation an upstream hop applied is applied again, one it saw and did
// not apply is not, a new registered one on a coin flip), then normalises the
// evaluation. False when the flag is off or nothing was configured.
bool maybeApplyDarkLaunchDefaults(const core::Context& ctx, privacy::context::PrivacyContext& pc,
                                  const maybeapplydefaults::OutgoingPrivacyContextState& state);

}  // namespace privacycontext
