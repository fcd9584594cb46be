// Self-contained end-user credentials, and the credentials to send on an
// outgoing call taken from the request's validated security context.
#pragma once

#include <memory>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace security::credentials {
class EndUserCredentialsProto;
class InternalIAMIdentity;
enum AuthenticatorProto_AuthenticatorType : int;
}  // namespace security::credentials

namespace security::context {
enum Monitoring_AuthoritySource : int;
}  // namespace security::context

namespace credsinternal {

// The end-user credentials of an internal identity; null when the identity
// is absent or has none.
const security::credentials::EndUserCredentialsProto* GetEuc(
    const security::credentials::InternalIAMIdentity* identity);

// Whether the record names its own user authority: a user kind other than
// NARV_ROLE, or no user kind and either an asserted user or the ANONYMOUS
// assertion. An absent record is judged as an empty one (false).
bool IsSelfContained(const security::credentials::EndUserCredentialsProto* euc);

// A new record: `euc` completed from `assertion` (its access assertion and
// asserted user) and without NARV_ROLE credentials. `euc`, which must not be
// self-contained, is not changed; an absent one is taken as empty. Errors wrap
// the canonical INVALID_ARGUMENT (already self-contained) or INTERNAL.
core::Result<std::unique_ptr<security::credentials::EndUserCredentialsProto>> MakeSelfContained(
    const security::credentials::EndUserCredentialsProto* euc,
    const security::credentials::EndUserCredentialsProto* assertion);

struct OutgoingCreds {
  // Null on error.
  std::unique_ptr<security::credentials::EndUserCredentialsProto> creds;
  security::context::Monitoring_AuthoritySource source{};  // UNKNOWN_AUTHORITY_SOURCE on error
  security::credentials::AuthenticatorProto_AuthenticatorType user_type{};  // NONE_REQUIRED on error
  core::Error err;
};

// The end-user credentials to send for the request of `ctx`: the context's own
// when they are self-contained (source CONTEXT, their user kind), else made
// self-contained from the context's user (source CONTEXT_ASSERTION). The
// context is asked InternalIAMIdentity, then User, then (only without
// credentials of its own) IAMAttributes and LoggableProto; nothing of it is
// changed. Errors wrap the canonical FAILED_PRECONDITION (no validated
// security context) or INTERNAL, or are MakeSelfContained's own.
OutgoingCreds GetOutgoingCredsFromValidatedContext(const core::Context& ctx);

}  // namespace credsinternal
