// The loggable form of one authenticator: its kind and, by kind, who it
// names; never a secret.
#pragma once

#include <cstdint>
#include <memory>

#include "core/result.h"

namespace security::credentials {
class AuthenticatorProto;
class LoggableAuthenticatorProto;
}  // namespace security::credentials

namespace authenticator {

// The loggable authenticator of `source` (null: an empty one). Never fails.
security::credentials::LoggableAuthenticatorProto LoggableProto(const security::credentials::AuthenticatorProto* source);

// Milliseconds since the epoch of a time kept as seconds and nanoseconds
// (0 to 999,999,999), rounded toward zero; no intermediate overflows.
int64_t MillisTowardZero(int64_t seconds, int64_t nanos);

}  // namespace authenticator
