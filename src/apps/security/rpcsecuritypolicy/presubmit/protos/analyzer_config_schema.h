// Registration of the presubmit analyzer configuration
// (com.velmor.apps.security.rpcsecuritypolicy.presubmit).
#pragma once

namespace com::velmor::apps::security::rpcsecuritypolicy::presubmit {

// Registers analyzer_config.proto after the level ladder and data-policy
// annotations it imports.
void InitAnalyzerConfigSchema();

}  // namespace com::velmor::apps::security::rpcsecuritypolicy::presubmit
