// The end-user credential checks, in the order of their steps.
#include "security/credentials/creds/creds.h"

#include "core/format.h"
#include "core/schema/schema_names.h"
#include "security/credentials/proto/end_user_credentials.pb.h"

namespace creds {
namespace {

using security::credentials::AuthenticatorProto;
using security::credentials::EndUserCredentialsProto;

constexpr int64_t kUserTypeMask = AuthenticatorProto::USER_TYPE_MASK;
static_assert(kUserTypeMask == 112126);

}  // namespace

bool IsUserKind(int64_t kind) { return kind >= 0 && kind <= 31 && ((int64_t{1} << kind) & kUserTypeMask) != 0; }

AuthenticatorProto::AuthenticatorType UserType(const EndUserCreds* creds) {
  if (creds == nullptr || creds->Proto == nullptr) return AuthenticatorProto::NONE_REQUIRED;
  for (const AuthenticatorProto& authenticator : creds->Proto->credential()) {
    if (IsUserKind(authenticator.type())) return authenticator.type();
  }
  return AuthenticatorProto::NONE_REQUIRED;
}

core::Error CheckAccessAssertion(int assertion, const security::credentials::UserPrincipalProto* asserted_user) {
  switch (assertion) {
    case EndUserCredentialsProto::UNSPECIFIED:
      return {};
    case EndUserCredentialsProto::ALL_PRINCIPALS:
      if (asserted_user == nullptr) return {};
      return core::Errorf("creds: access_assertion = ALL_PRINCIPALS but asserted_user = %s",
                          asserted_user->ShortDebugString());
    case EndUserCredentialsProto::SINGLE_USER:
      if (asserted_user != nullptr) return {};
      return core::New("creds: access_assertion = SINGLE_USER but asserted_user == nil");
    case EndUserCredentialsProto::ANONYMOUS:
      if (asserted_user == nullptr) return {};
      return core::Errorf("creds: access_assertion = ANONYMOUS but asserted_user = %s",
                          asserted_user->ShortDebugString());
    default:
      return core::Errorf("creds: unrecognized access_assertion: %s (%d)",
                          core::schema::EnumValueName(EndUserCredentialsProto::AccessAssertion_descriptor(), assertion),
                          assertion);
  }
}

core::Error WellFormed(const EndUserCreds* creds) {
  if (creds == nullptr) return core::New("nil EndUserCreds");
  if (creds->Proto == nullptr) return {};
  const EndUserCredentialsProto& proto = *creds->Proto;
  int user_kinds = 0;
  for (const AuthenticatorProto& authenticator : proto.credential()) user_kinds += IsUserKind(authenticator.type());
  if (user_kinds >= 2) return core::Errorf("creds: too many user authenticators: %d", user_kinds);
  return CheckAccessAssertion(proto.access_assertion(), proto.has_asserted_user() ? &proto.asserted_user() : nullptr);
}

}  // namespace creds
