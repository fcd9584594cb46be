// From any error value to a status or a canonical code: the conversions that
// let callers classify errors by canonical code, never by text.
#pragma once

#include <optional>
#include <utility>

#include "core/error.h"
#include "util/status/status.h"

namespace status {

// The status an error carries. A nil error gives (nullopt, true). An error that
// itself offers a status gives it when it is not OK (else (nullopt, false))
// without looking deeper; otherwise the first error along the wrap chain that
// offers a non-OK status gives a copy whose message is the whole text of `err`.
std::pair<std::optional<Status>, bool> FromError(const core::Error& err);

// The canonical-space status of an error: its carried status made canonical,
// or the platform-error classification with the error's text as message.
// Nullopt for a nil error.
std::optional<Status> Canonical(const core::Error& err);

// The canonical code of any error: 0 for nil; else the first error along the
// wrap chain that is a canonical error, offers a status, or is a classified
// platform error decides; 2 (UNKNOWN) when none does.
Code ApproximateCanonicalCode(const core::Error& err);
inline Code CanonicalCode(const core::Error& err) { return ApproximateCanonicalCode(err); }

// Whether the first status along the chain of `err` has the canonical code of
// `target`, which must be a canonical error.
bool ErrorIs(const core::Error& err, const core::Error& target);

}  // namespace status
