// The end-user credential checks, in the order of their steps.
#include "security/credentials/creds/creds.h"

#include <source_location>
#include <string>

#include "base/log/log.h"
#include "core/component.h"
#include "core/format.h"
#include "core/schema/schema_names.h"
#include "security/credentials/authenticator/authenticator.h"
#include "security/credentials/proto/end_user_credentials.pb.h"
#include "security/credentials/proto/loggable_original_authority.pb.h"
#include "security/credentials/proto/original_authority.pb.h"
#include "security/credentials/proto/original_authority_schema.h"
#include "security/staffgate/staffgate_minimal.h"

namespace creds {
namespace {

using security::credentials::AuthenticatorProto;
using security::credentials::EndUserCredentialsProto;

constexpr int64_t kUserTypeMask = AuthenticatorProto::USER_TYPE_MASK;
// Stops the build if the schema's mask changes. The set bits are 1 to 8, 10, 12, 13, 15 and 16,
// the same kinds the unit test lists by hand, so both have to be updated together.
static_assert(kUserTypeMask == 112126);

using security::credentials::LoggableOriginalAuthority;
using security::credentials::OriginalAuthority;

// The loggable original authority. A skipped IAM entry is reported at the
// position of makeLoggable's caller.
LoggableOriginalAuthority makeLoggable(const OriginalAuthority& record,
                                       std::source_location caller = std::source_location::current()) {
  LoggableOriginalAuthority out;
  if (record.has_system_operation()) *out.mutable_system_operation() = record.system_operation();
  // Only the authentication of the originator is carried over, and the sub-record is created only
  // when that field is present.
  if (record.has_impersonated_originator() && record.impersonated_originator().has_originator_authentication()) {
    out.mutable_impersonated_originator()->set_originator_authentication(
        record.impersonated_originator().originator_authentication());
  }
  // Of the original end-user credentials only their origin is copied; the credentials themselves
  // stay out of the loggable record.
  if (record.has_original_authority_end_user_creds() &&
      record.original_authority_end_user_creds().has_credential_origin()) {
    *out.mutable_credential_origin() = record.original_authority_end_user_creds().credential_origin();
  }
  // Each entry is a serialized message in a string, decoded separately, so one bad entry does not
  // cost the others.
  for (const std::string& entry : record.iam_authority_info()) {
    // A new message for each entry, because a failed parse can leave partial contents behind.
    LoggableOriginalAuthority::IAMAuthorityInfo info;
    // A skipped entry leaves no placeholder, so the output can be shorter than the input and
    // positions need not match.
    if (!info.ParseFromString(entry)) {
      logging::WarningDepth(logging::Depth(caller),
                            "Failed to parse IAMAuthorityInfo to LoggableOriginalAuthority_IAMAuthorityInfo.");
      continue;
    }
    *out.add_iam_authority_info() = std::move(info);
  }
  // Created unconditionally, so the loggable record has this part even when the source has none;
  // the two fields inside still follow the source's presence.
  auto* pellar = out.mutable_pellar_info();
  if (record.pellar_info().has_pellar_job()) pellar->set_pellar_job(record.pellar_info().pellar_job());
  if (record.pellar_info().has_pellar_user()) pellar->set_pellar_user(record.pellar_info().pellar_user());
  // Here the sub-record follows the source's presence but its fields do not: a missing service or
  // method is written as its default value.
  if (record.has_outgoing_endpoint_info()) {
    out.mutable_outgoing_endpoint_info()->set_service(record.outgoing_endpoint_info().service());
    out.mutable_outgoing_endpoint_info()->set_method(record.outgoing_endpoint_info().method());
  }
  if (record.has_incoming_endpoint_info()) {
    out.mutable_incoming_endpoint_info()->set_service(record.incoming_endpoint_info().service());
    out.mutable_incoming_endpoint_info()->set_method(record.incoming_endpoint_info().method());
  }
  // As with the endpoints, the four fields are set without a presence check of their own once the
  // metadata exists.
  if (record.has_forwarding_metadata()) {
    const OriginalAuthority::ForwardingMetadata& from = record.forwarding_metadata();
    auto* metadata = out.mutable_forwarding_metadata();
    metadata->set_creation_function(from.creation_function());
    metadata->set_forwarding_function(from.forwarding_function());
    metadata->set_language(from.language());
    metadata->set_auto_forwarded(from.auto_forwarded());
  }
  return out;
}

}  // namespace

// The range test comes first because shifting by a negative or too large count is undefined. Kind
// 5 gives 32, which is set in 112126, so it is a user kind; kind 9 gives 512, which is not. Bit 0
// is clear, so NONE_REQUIRED is not a user kind either.
bool IsUserKind(int64_t kind) { return kind >= 0 && kind <= 31 && ((int64_t{1} << kind) & kUserTypeMask) != 0; }

AuthenticatorProto::AuthenticatorType UserType(const EndUserCreds* creds) {
  if (creds == nullptr || creds->Proto == nullptr) return AuthenticatorProto::NONE_REQUIRED;
  // The first match in record order wins and later ones are not looked at; a record with several
  // user kinds is for WellFormed to reject.
  for (const AuthenticatorProto& authenticator : creds->Proto->credential()) {
    if (IsUserKind(authenticator.type())) return authenticator.type();
  }
  return AuthenticatorProto::NONE_REQUIRED;
}

// Takes a plain number, not the enum, so undeclared values can reach the default branch. An empty
// error means the pair is consistent.
core::Error CheckAccessAssertion(int assertion, const security::credentials::UserPrincipalProto* asserted_user) {
  switch (assertion) {
    // With no claim made, the asserted user is not examined, so either state passes.
    case EndUserCredentialsProto::UNSPECIFIED:
      return {};
    case EndUserCredentialsProto::ALL_PRINCIPALS:
      if (asserted_user == nullptr) return {};
      return core::Errorf("creds: access_assertion = ALL_PRINCIPALS but asserted_user = %s",
                          asserted_user->ShortDebugString());
    // The mirror image of the other two named assertions: this one requires a user where they
    // forbid one.
    case EndUserCredentialsProto::SINGLE_USER:
      if (asserted_user != nullptr) return {};
      return core::New("creds: access_assertion = SINGLE_USER but asserted_user == nil");
    case EndUserCredentialsProto::ANONYMOUS:
      if (asserted_user == nullptr) return {};
      return core::Errorf("creds: access_assertion = ANONYMOUS but asserted_user = %s",
                          asserted_user->ShortDebugString());
    // The number is printed next to the name because an undeclared value has no name: 7 yields the
    // text "7 (7)".
    default:
      return core::Errorf("creds: unrecognized access_assertion: %s (%d)",
                          core::schema::EnumValueName(EndUserCredentialsProto::AccessAssertion_descriptor(), assertion),
                          assertion);
  }
}

std::unique_ptr<security::credentials::LoggableEndUserCredentialsProto> LoggableProto(const EndUserCreds* creds) {
  if (creds == nullptr) return nullptr;
  auto out = std::make_unique<security::credentials::LoggableEndUserCredentialsProto>();
  if (creds->Proto == nullptr) return out;
  const EndUserCredentialsProto& source = *creds->Proto;
  // One loggable entry is produced per credential, in the same order, including kinds that yield
  // nothing but their type.
  out->mutable_loggable_credential()->Reserve(source.credential_size());
  for (const AuthenticatorProto& entry : source.credential()) {
    *out->add_loggable_credential() = authenticator::LoggableProto(&entry);
  }
  // Checked first because the accessor would return a default instance for an absent user, and
  // copying that would make the user look present.
  if (source.has_asserted_user()) *out->mutable_asserted_user() = source.asserted_user();
  *out->mutable_data_access_reason() = source.data_access_reason();
  if (source.has_access_assertion()) out->set_access_assertion(source.access_assertion());
  if (source.has_iam_attributes()) {
    auto* iam = out->mutable_iam_attributes();
    // The token is reduced to a yes or no. The flag is written in both cases, so an absent or
    // empty token shows as an explicit false.
    iam->set_token_present(!source.iam_attributes().token().empty());
    if (source.iam_attributes().has_authority_selector()) {
      iam->set_authority_selector(source.iam_attributes().authority_selector());
    }
  }
  if (source.has_internal_access()) {
    auto* access = out->mutable_internal_access();
    *access->mutable_preferred_approver() = source.internal_access().preferred_approver();
    *access->mutable_preferred_approver_rotation() = source.internal_access().preferred_approver_rotation();
  }
  // The original authority travels as an extension on both sides, but under different extensions:
  // it is read from one, filtered by makeLoggable, and stored under the loggable one.
  if (source.HasExtension(OriginalAuthority::end_user_creds_original_authority)) {
    *out->MutableExtension(LoggableOriginalAuthority::loggable_end_user_creds_original_authority) =
        makeLoggable(source.GetExtension(OriginalAuthority::end_user_creds_original_authority));
  }
  return out;
}

core::Error WellFormed(const EndUserCreds* creds) {
  if (creds == nullptr) return core::New("nil EndUserCreds");
  if (creds->Proto == nullptr) return {};
  const EndUserCredentialsProto& proto = *creds->Proto;
  // Counts credentials, not distinct kinds, so two of the same user kind also add up to 2.
  int user_kinds = 0;
  for (const AuthenticatorProto& authenticator : proto.credential()) user_kinds += IsUserKind(authenticator.type());
  // Comes before the assertion check, so a record that breaks both rules reports the count.
  if (user_kinds >= 2) return core::Errorf("creds: too many user authenticators: %d", user_kinds);
  // The presence test turns an absent user into null, which the rule relies on; the accessor alone
  // would give a default instance. An absent assertion reads as UNSPECIFIED and passes.
  return CheckAccessAssertion(proto.access_assertion(), proto.has_asserted_user() ? &proto.asserted_user() : nullptr);
}

void InitCreds() {
  // LoggableProto depends on both: the ticket parser for sign-on tickets, and the loggable schema
  // for the original authority extension.
  PRENDIX_COMPONENT_INIT("security/credentials/creds") {
    staffgate_minimal::InitStaffgateMinimal();
    security::credentials::InitLoggableOriginalAuthoritySchema();
  };
}

}  // namespace creds
