// The builder that applies a job's data-protection attributes to the default
// configuration: each value tagged with the record's source, the record's
// policy lists translated into rollout modes, its break-glass entries
// validated and exported. The start-up hook calls it inside the holder's
// update, on the private copy, for the environment and the flag.
#pragma once

namespace pellar {
class DataProtectionAttributes;
}  // namespace pellar

namespace privacy::context {
class PrivacyContextDefaultConfig;
enum PrivacyContextDefaultConfig_Source : int;
}  // namespace privacy::context

namespace privacycontextdefaults {

// Applies `attrs` with `src` to `config` when `src` is greater than the
// configuration's `source` (absent counts as 0) or is DYNAMIC; otherwise does
// nothing and logs nothing. `source` becomes `src` only when something
// changed. Entries that cannot be applied (break-glass entries with invalid
// reasons, rollout signals without modes) are logged and skipped. `attrs` is
// not changed.
//
// The caller holds the holder's `mu`; for a non-empty break-glass list this
// takes prevTallyzQueueLock until it returns, and the queue operations take
// tallyzQueueLock one at a time.
void setDefaultsFromDataProtectionAttributes(const pellar::DataProtectionAttributes& attrs,
                                             privacy::context::PrivacyContextDefaultConfig_Source src,
                                             privacy::context::PrivacyContextDefaultConfig& config);

}  // namespace privacycontextdefaults
