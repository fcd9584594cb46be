// Identifiers for received privacy contexts that carry none: two draws from
// the process-wide random source. Not guaranteed unique; no clock is read.
#pragma once

namespace privacy::context {
class PrivacyContextId;
}  // namespace privacy::context

namespace privacycontextid {

// A new identifier: the first draw is rand_lo, the second rand_hi;
// quarter_hours_since_epoch stays absent. Safe on any thread (the random
// source serialises its draws).
privacy::context::PrivacyContextId New();

}  // namespace privacycontextid
