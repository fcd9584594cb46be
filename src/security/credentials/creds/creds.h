// Checks of end-user credentials (which user kind a record carries, whether
// it is well formed) and their loggable form. The wrapper is built on the spot around a
// record and owns nothing; the checks change nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "core/error.h"

namespace security::credentials {
class EndUserCredentialsProto;
class UserPrincipalProto;
class LoggableEndUserCredentialsProto;
enum AuthenticatorProto_AuthenticatorType : int;
}  // namespace security::credentials

namespace creds {

// One end-user credentials record, possibly absent. An absent wrapper is a
// null pointer to an EndUserCreds.
struct EndUserCreds {
  const security::credentials::EndUserCredentialsProto* Proto = nullptr;
};

// Whether an authenticator kind number is a user kind: 0 <= kind <= 31 and
// bit `kind` of USER_TYPE_MASK set. Any other number never is.
bool IsUserKind(int64_t kind);

// The kind of the first credential whose kind is a user kind, or 0
// (NONE_REQUIRED), also for an absent wrapper or record. An absent
// authenticator type counts as 0.
security::credentials::AuthenticatorProto_AuthenticatorType UserType(const EndUserCreds* creds);

// Nil when the record is well formed; else the first rule it breaks: more
// than one user authenticator, then the access assertion against the
// asserted user. A wrapper around an absent record is well formed.
core::Error WellFormed(const EndUserCreds* creds);

// The loggable form of the record: who and what, never a secret. Null for an
// absent wrapper; an empty record for a wrapper around an absent record.
// Never fails: an IAM authority entry of the original authority that does
// not decode is left out with a WARNING.
std::unique_ptr<security::credentials::LoggableEndUserCredentialsProto> LoggableProto(const EndUserCreds* creds);

// The access-assertion rule on the assertion's number and the asserted user
// (null when absent), as WellFormed applies it.
core::Error CheckAccessAssertion(int assertion, const security::credentials::UserPrincipalProto* asserted_user);

// Brings up the sign-on ticket parser and the loggable credential schemas.
void InitCreds();

}  // namespace creds
