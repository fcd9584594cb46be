/*
 * Chooses the end-user credentials that go out on a call made for the request in a context.
 * GetOutgoingCredsFromValidatedContext takes the context's own credentials as they are when
 * IsSelfContained accepts them. Otherwise it builds an assertion from the context's user, and
 * either merges it into those credentials through MakeSelfContained or, when there are none, sends
 * it with the context's attributes and data access reasons. Results are new records, so the
 * context's own are not changed. User kind, well-formedness and loggable text come from the creds
 * functions, asked through short-lived wrappers.
 */
#include "security/credentials/credsinternal/credsinternal.h"

#include <memory>
#include <string>
#include <utility>

#include "core/format.h"
#include "core/schema/schema_names.h"
#include "security/context/proto/context.pb.h"
#include "security/context/proto/monitoring.pb.h"
#include "security/credentials/creds/creds.h"
#include "security/credentials/credsinternal/internal_sec_ctx.h"
#include "security/credentials/proto/end_user_credentials.pb.h"
#include "security/credentials/proto/internal_iam_identity.pb.h"
#include "util/status/canonical_error.h"

namespace credsinternal {
namespace {

using security::context::Monitoring;
using security::credentials::AuthenticatorProto;
using security::credentials::EndUserCredentialsProto;

// `message`, a blank, then the text of the canonical error it wraps.
core::Error Wrapped(const std::string& message, const core::Error& canonical) {
  // The canonical error is passed on as the wrapped cause too, not just as text, so callers can
  // still recognize it with core::Is and read its code.
  return core::Wrap(message + " " + canonical.Message(), canonical);
}

// The wrapper borrows the record for the length of the call. With several credentials the first
// user kind is returned: SIMPLE_SECRET, TOVRIN, NARV_ROLE gives TOVRIN, and NONE_REQUIRED means
// that there is no user kind.
AuthenticatorProto::AuthenticatorType UserTypeOf(const EndUserCredentialsProto& euc) {
  const creds::EndUserCreds wrapped{&euc};
  return creds::UserType(&wrapped);
}

// The one-line text form of a record, "<nil>" when absent.
std::string TextOf(const google::protobuf::Message* m) { return m ? m->ShortDebugString() : "<nil>"; }

// Goes through the loggable conversion because the text ends up in error messages and the record
// may hold a token, which that form replaces by a flag. The converted message is kept in a local
// so that it lives until the text is made.
std::string LoggableText(const EndUserCredentialsProto& euc) {
  const creds::EndUserCreds wrapped{&euc};
  const auto loggable = creds::LoggableProto(&wrapped);
  return TextOf(loggable.get());
}

bool WellFormed(const EndUserCredentialsProto& euc) {
  const creds::EndUserCreds wrapped{&euc};
  return creds::WellFormed(&wrapped).ok();
}

// Leaves the credentials null, so a failed result never carries a record alongside its error.
OutgoingCreds Failed(core::Error err) {
  OutgoingCreds out;
  out.source = Monitoring::UNKNOWN_AUTHORITY_SOURCE;
  out.user_type = AuthenticatorProto::NONE_REQUIRED;
  out.err = std::move(err);
  return out;
}

}  // namespace

const EndUserCredentialsProto* GetEuc(const security::credentials::InternalIAMIdentity* identity) {
  return identity != nullptr && identity->has_euc() ? &identity->euc() : nullptr;
}

bool IsSelfContained(const EndUserCredentialsProto* euc) {
  const EndUserCredentialsProto& record = euc ? *euc : EndUserCredentialsProto::default_instance();
  const AuthenticatorProto::AuthenticatorType kind = UserTypeOf(record);
  // A user kind settles the question by itself. NARV_ROLE gives false even when the record also
  // has an asserted user; the fields below count only for a record without a user kind.
  if (kind != AuthenticatorProto::NONE_REQUIRED) return kind != AuthenticatorProto::NARV_ROLE;
  return record.has_asserted_user() || record.access_assertion() == EndUserCredentialsProto::ANONYMOUS;
}

core::Result<std::unique_ptr<EndUserCredentialsProto>> MakeSelfContained(const EndUserCredentialsProto* euc,
                                                                         const EndUserCredentialsProto* assertion) {
  if (IsSelfContained(euc)) return Wrapped("euc is already self-contained", status::ErrInvalidArgument());
  const EndUserCredentialsProto& given = euc ? *euc : EndUserCredentialsProto::default_instance();
  auto result = std::make_unique<EndUserCredentialsProto>(given);
  // The access assertion is taken wholly from the assertion: one that has none clears the record's
  // own. The asserted user is treated differently and is replaced only when the assertion brings
  // one. For example, a record with user v merged with a bare SINGLE_USER keeps v.
  if (assertion != nullptr && assertion->has_access_assertion()) {
    result->set_access_assertion(assertion->access_assertion());
  } else {
    result->clear_access_assertion();
  }
  if (assertion != nullptr && assertion->has_asserted_user()) {
    *result->mutable_asserted_user() = assertion->asserted_user();
  }
  const AuthenticatorProto::AuthenticatorType kind = UserTypeOf(given);
  if (kind == AuthenticatorProto::NARV_ROLE) {
    // The list is rebuilt from the unchanged input, which keeps the remaining credentials in
    // order: NARV_ROLE, SIMPLE_SECRET, NARV_ROLE, CAP_TOKEN becomes SIMPLE_SECRET, CAP_TOKEN.
    result->clear_credential();
    for (const AuthenticatorProto& credential : given.credential()) {
      if (credential.type() != AuthenticatorProto::NARV_ROLE) *result->add_credential() = credential;
    }
  } else if (kind != AuthenticatorProto::NONE_REQUIRED) {
    // A record of another user kind is self-contained and was refused at the top, so this is
    // reached only if that check and this one come to disagree.
    return Wrapped(core::Sprintf("unexpected UserType: %v", core::schema::EnumValueName(kind)), status::ErrInternal());
  }
  // Asked before self-containment, because a record can pass that check and still contradict
  // itself: ANONYMOUS together with an asserted user is refused here.
  if (!WellFormed(*result)) {
    return Wrapped(core::Sprintf("the result of merging assertion(%v) into EUC(%v) is not well-formed",
                                 TextOf(assertion), LoggableText(given)),
                   status::ErrInternal());
  }
  // Catches a merge that left no authority behind, such as ALL_PRINCIPALS merged with an empty
  // assertion: the access assertion is cleared and there is no user to take its place.
  if (!IsSelfContained(result.get())) {
    return Wrapped(core::Sprintf("the result of merging assertion(%v) into EUC(%v) is not self-contained",
                                 TextOf(assertion), LoggableText(given)),
                   status::ErrInternal());
  }
  return result;
}

OutgoingCreds GetOutgoingCredsFromValidatedContext(const core::Context& ctx) {
  // The untyped lookup tells a context without a value, a configuration matter, from one whose
  // value has the wrong type. The typed lookup below gives null for both, so this has to come
  // first.
  if (ctx.Value(securityinternalkeys::ContextKey()) == nullptr) {
    return Failed(Wrapped(
        "FromContext authority cannot be used with a nil security.ValidatedSecurity. Please check "
        "RpcSecurityPolicy configuration. See the sections \"Authority from the request context\" and "
        "\"RPC security policy\" of docs/SECURITY_CONTEXT.md.",
        status::ErrFailedPrecondition()));
  }
  const securityinternalkeys::ValidatedSecurity* stored = securityinternalkeys::ContextKey().Get(ctx);
  // A value of another type and an object without the internal interface both end as null here and
  // share one error.
  const internalSecCtx* sec = stored ? dynamic_cast<const internalSecCtx*>(stored->get()) : nullptr;
  if (sec == nullptr) {
    return Failed(Wrapped(
        "value stored in ctx's securityinternalkeys.ContextKey does not implement the internalSecCtx interface.",
        status::ErrInternal()));
  }

  const security::credentials::InternalIAMIdentity* identity = sec->InternalIAMIdentity();
  const EndUserCredentialsProto* euc = GetEuc(identity);
  if (euc != nullptr && IsSelfContained(euc)) {
    OutgoingCreds out;
    // Copied, because the caller owns the result while the identity still belongs to the context.
    out.creds = std::make_unique<EndUserCredentialsProto>(*euc);
    out.source = Monitoring::CONTEXT;
    out.user_type = UserTypeOf(*euc);
    return out;
  }

  auto assertion = std::make_unique<EndUserCredentialsProto>();
  const auto user = sec->User();
  if (user.present) {
    // A user can be present without an object. SINGLE_USER is then set with no asserted user, and
    // when the context has no credentials of its own the check for a well-formed assertion refuses
    // it.
    if (user.value != nullptr) *assertion->mutable_asserted_user() = *user.value;
    assertion->set_access_assertion(EndUserCredentialsProto::SINGLE_USER);
  } else {
    assertion->set_access_assertion(EndUserCredentialsProto::ANONYMOUS);
  }

  if (euc != nullptr) {
    // The attributes and reasons of the context are neither asked for nor added on this path; the
    // record keeps what it had.
    auto merged = MakeSelfContained(euc, assertion.get());
    if (!merged.ok()) return Failed(merged.error());
    OutgoingCreds out;
    out.creds = std::move(merged).value();
    out.source = Monitoring::CONTEXT_ASSERTION;
    out.user_type = AuthenticatorProto::NONE_REQUIRED;
    return out;
  }

  const auto attributes = sec->IAMAttributes();
  if (attributes.present && attributes.value != nullptr) *assertion->mutable_iam_attributes() = *attributes.value;
  // An anonymous request gets no data access reasons, and the context is not even asked for them.
  if (assertion->access_assertion() != EndUserCredentialsProto::ANONYMOUS) {
    if (const auto* loggable = sec->LoggableProto()) {
      for (const auto& reason : loggable->reason()) *assertion->add_data_access_reason() = reason;
    }
  }
  if (!WellFormed(*assertion)) {
    return Failed(Wrapped(core::Sprintf("EUC assertion isn't well-formed: %v", LoggableText(*assertion)),
                          status::ErrInternal()));
  }
  OutgoingCreds out;
  // The assertion itself is the result on this path, so it is handed over rather than copied.
  out.creds = std::move(assertion);
  out.source = Monitoring::CONTEXT_ASSERTION;
  out.user_type = AuthenticatorProto::NONE_REQUIRED;
  return out;
}

}  // namespace credsinternal
