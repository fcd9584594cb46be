// The loggable authenticator, by kind, as the conversion table gives it.
#include "security/credentials/authenticator/authenticator.h"

#include "security/credentials/proto/authenticator.pb.h"
#include "security/staffgate/staffgate_minimal.h"

namespace authenticator {
namespace {

using security::credentials::AuthenticatorProto;
using security::credentials::LoggableAuthenticatorProto;

constexpr int64_t kNanosPerMilli = 1'000'000;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The sign-on ticket's loggable fields: only `parsable` false when the text
// does not parse (or its signature is not verified).
void loggableTicket(const AuthenticatorProto& source, security::credentials::LoggableInternalSsoTicketProto* out) {
  // The text is parsed on each call, and nothing of it is copied to the output except the fields
  // picked below.
  core::Result<staffgate_minimal::LoginTicket> ticket =
      staffgate_minimal::ParseLoginTicket(source.internal_sso_ticket().internal_sso_ticket());
  if (!ticket.ok()) {
    // The remaining fields stay unset here, so a reader should look at parsable before the others.
    out->set_parsable(false);
    return;
  }
  out->set_parsable(true);
  out->set_user(ticket->User);
  out->set_domain(ticket->Domain);
  out->set_service_name(ticket->Service);
  out->set_last_auth_time_ms(MillisTowardZero(ticket->AuthTime.tv_sec, ticket->AuthTime.tv_nsec));
  out->set_auth_type(ticket->AuthType);
  out->set_auth_level(static_cast<int32_t>(ticket->AuthLevel));
  for (const std::string& group : ticket->MemberGroups) out->add_member_group(group);
}

}  // namespace

int64_t MillisTowardZero(int64_t seconds, int64_t nanos) {
  // Here both terms have the same sign or the second is zero, so plain division already rounds
  // toward zero: 1 s and 999,999,999 ns give 1999. Otherwise -2 s and 500,000,000 ns, which is
  // -1.5 s, give -1000 - 500 = -1500. For -1 s and 999,999,999 ns, one nanosecond before zero, the
  // result is 0, where the plain formula would give -1.
  if (seconds >= 0 || nanos == 0) return seconds * 1000 + nanos / kNanosPerMilli;
  // A negative time with a fraction: one second less in magnitude, and the
  // fraction's negative remainder, which truncation rounds toward zero.
  return (seconds + 1) * 1000 + (nanos - kNanosPerSecond) / kNanosPerMilli;
}

LoggableAuthenticatorProto LoggableProto(const AuthenticatorProto* source) {
  LoggableAuthenticatorProto out;
  if (source == nullptr) return out;
  // Copied only when present, so an absent type stays distinguishable from an explicit zero.
  if (source->has_type()) out.set_type(source->type());
  switch (source->type()) {
    case AuthenticatorProto::ALDUNE_SERVICE_COOKIE: {
      // Creates the sub-record even when neither identifier is present, unlike the sign-in cookie
      // below, which appears only with a user id.
      auto* cookie = out.mutable_loggable_aldune_service_cookie();
      const auto& from = source->aldune_service_cookie();
      if (from.has_service_id()) cookie->set_service_id(from.service_id());
      if (from.has_aldune_user_id()) cookie->set_aldune_user_id(from.aldune_user_id());
      break;
    }
    case AuthenticatorProto::ALDUNE_SIGNIN_COOKIE:
      if (source->has_aldune_signin_cookie() && source->aldune_signin_cookie().has_aldune_user_id()) {
        out.mutable_loggable_aldune_signin_cookie()->set_aldune_user_id(source->aldune_signin_cookie().aldune_user_id());
      }
      break;
    case AuthenticatorProto::DELEGON_TOKEN: {
      auto* request = out.mutable_loggable_delegon_request();
      // The HTTP method is the only part of the request that is carried over.
      if (source->delegon_request().has_http_method()) request->set_http_method(source->delegon_request().http_method());
      break;
    }
    case AuthenticatorProto::INTERNAL_SSO_TICKET:
      loggableTicket(*source, out.mutable_loggable_internal_sso_ticket());
      break;
    case AuthenticatorProto::DATA_ACCESS_TOKEN:
      // The accessor is called for its effect: it marks the sub-record present and copies nothing
      // from the token.
      out.mutable_loggable_data_access_token();
      break;
    case AuthenticatorProto::SIMPLE_SECRET:
      // Only the label's type is taken, never the secret; it is set even when the source has no
      // label, with the default type.
      out.mutable_loggable_simple_secret()->mutable_label()->set_type(source->simple_secret().label().type());
      break;
    // Other kinds are represented by their type alone.
    default:
      break;
  }
  return out;
}

}  // namespace authenticator
