// Data-access reason validation: is this reason well formed? The rule of each
// field is read at run time from the reason_format_validator option on the
// field's own descriptor, so the component holds no per-field knowledge. Its
// caller is the privacy context's break-glass justification builder, which
// stops at the first error returned here. Stateless and re-entrant; nothing
// is logged.
#pragma once

#include "core/error.h"

namespace security::credentials {
class DataAccessReason;
}

namespace reasons {

// No error when `reason` has exactly one populated field and that field's
// value meets its rule; otherwise the first problem found. A null reason is
// an absent one.
core::Error DetectFormatViolation(const security::credentials::DataAccessReason* reason);

}  // namespace reasons
