// The start-up hook that builds the process's default privacy configuration
// once, after flag parsing: from a job's data-protection attributes in the
// environment, the job's technical labels, a parent's portability record and
// the flag, in that order of precedence (the flag wins), then the derived
// rules and the check of the result, which is published whether or not the
// check passes.
#pragma once

#include "core/error.h"
#include "util/status/status.h"

namespace privacy::context {
class PrivacyContextDefaultConfig;
}  // namespace privacy::context

namespace privacycontextdefaults {

// The hook: builds and publishes the configuration; a failed build ends the
// process with status 1 after "Could not initialize PrivacyContext defaults: %s".
void PrivacyContextDefaultConfigInit();

// Runs the build in the holder's update; the build's non-OK status as an
// error, or nil.
core::Error privacyContextDefaultConfigInitWithError();

// The build, on the holder's private copy. INVALID_ARGUMENT for a flag value
// that does not parse or whose break-glass reasons are invalid; a portability
// record that does not parse ends the process.
status::Status buildDefaultConfig(privacy::context::PrivacyContextDefaultConfig& cfg);

// INVALID_ARGUMENT without an origin product, or with one outside the valid
// identifiers; OK otherwise.
status::Status validateDefaultConfig(const privacy::context::PrivacyContextDefaultConfig& cfg);

}  // namespace privacycontextdefaults
