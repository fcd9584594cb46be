// The loggable forms: one authenticator by kind, the sign-on ticket and its
// millisecond rule, the end-user credentials and the original authority, and
// no secret in any of them.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/log/captured_messages.h"
#include "base/log/log_init.h"
#include "core/encoding.h"
#include "production/machine_locality/prodhostname/labels.h"
#include "security/credentials/authenticator/authenticator.h"
#include "security/credentials/creds/creds.h"
#include "security/credentials/proto/end_user_credentials.pb.h"
#include "security/credentials/proto/loggable_original_authority.pb.h"
#include "security/credentials/proto/original_authority.pb.h"
#include "security/staffgate/service_ticket.pb.h"
#include "security/staffgate/staffgate_minimal.h"

namespace creds {
namespace {

using namespace security::credentials;

// Passes whatever signature it is given, so a ticket made up by a test gets as far as being parsed
// and copied into the loggable form. The default-constructed error it returns stands for success.
// Tests install it through InstallGlobalVerifier and remove it again by installing null.
class Accepting : public staffgate_minimal::TicketVerifier {
 public:
  // Neither the signature nor the signed text is looked at, which is why the tickets below can
  // carry made-up signatures.
  core::Error Verify(const staffgate_minimal::TicketSignature&, std::string_view) override { return {}; }
};

// Builds a ticket in its text form: the serialized record and the signature, each in URL-safe
// base64 without padding, joined by a dot. The signature is a fixed word, so the result is
// accepted only while a verifier such as Accepting is installed.
std::string ProtoTicket(const security::staffgate::ServiceTicket& st) {
  auto web = [](const std::string& b) {
    return core::Base64EncodeAs(b, core::Base64Alphabet::kUrlSafe, core::Base64Padding::kUnpadded);
  };
  return web(st.SerializeAsString()) + "." + web("sig");
}

// Converts and prints on one line, so an expectation on the text checks which fields are present
// and their order as well as their values. A field that the conversion should withhold shows up as
// extra text and fails the comparison.
std::string Loggable(const AuthenticatorProto& a) { return authenticator::LoggableProto(&a).ShortDebugString(); }

// Goes through the kinds one at a time. The type field decides which loggable record is written,
// and the kinds differ in what they do when their own member is missing, so each has its own
// expectations.
TEST(LoggableTest, AuthenticatorByKind) {
  AuthenticatorProto service;
  service.set_type(AuthenticatorProto::ALDUNE_SERVICE_COOKIE);
  service.mutable_aldune_service_cookie()->set_service_id(4);
  service.mutable_aldune_service_cookie()->set_aldune_user_id(5);
  // The cookie source is set in the input but missing from the expected text: the conversion
  // carries the two ids and leaves the source out.
  service.mutable_aldune_service_cookie()->set_cookie_source(
      static_cast<AlduneServiceCookieProto::ServiceCookieSource>(1));
  EXPECT_EQ(Loggable(service), "type: ALDUNE_SERVICE_COOKIE loggable_aldune_service_cookie { service_id: 4 aldune_user_id: 5 }");
  // Without its member this kind still gets its loggable record, present but empty.
  service.clear_aldune_service_cookie();
  EXPECT_EQ(Loggable(service), "type: ALDUNE_SERVICE_COOKIE loggable_aldune_service_cookie { }");
  // The type now disagrees with the member that is set. The type wins: the text stays that of an
  // empty service cookie and nothing of the Delegon request appears.
  service.mutable_delegon_request();
  EXPECT_EQ(Loggable(service), "type: ALDUNE_SERVICE_COOKIE loggable_aldune_service_cookie { }");

  AuthenticatorProto signin;
  signin.set_type(AuthenticatorProto::ALDUNE_SIGNIN_COOKIE);
  // Unlike the service cookie, this kind gets no empty record when its member is missing.
  EXPECT_EQ(Loggable(signin), "type: ALDUNE_SIGNIN_COOKIE");
  // A member that holds just the cookie text gives the same result as no member. The loggable
  // record appears once a user id is there to be carried, and the cookie text is left out even
  // then.
  signin.mutable_aldune_signin_cookie()->set_signin_cookie("secret");
  EXPECT_EQ(Loggable(signin), "type: ALDUNE_SIGNIN_COOKIE");
  signin.mutable_aldune_signin_cookie()->set_aldune_user_id(9);
  EXPECT_EQ(Loggable(signin), "type: ALDUNE_SIGNIN_COOKIE loggable_aldune_signin_cookie { aldune_user_id: 9 }");

  AuthenticatorProto delegon;
  delegon.set_type(AuthenticatorProto::DELEGON_TOKEN);
  // Here a missing member gives an empty record, as for the service cookie.
  EXPECT_EQ(Loggable(delegon), "type: DELEGON_TOKEN loggable_delegon_request { }");
  delegon.mutable_delegon_request()->set_http_method("GET");
  // The header goes in next to the method, and the expected text holds the method alone.
  delegon.mutable_delegon_request()->set_http_authorization_header("secret");
  EXPECT_EQ(Loggable(delegon), "type: DELEGON_TOKEN loggable_delegon_request { http_method: \"GET\" }");

  AuthenticatorProto dat;
  dat.set_type(AuthenticatorProto::DATA_ACCESS_TOKEN);
  EXPECT_EQ(Loggable(dat), "type: DATA_ACCESS_TOKEN loggable_data_access_token { }");

  AuthenticatorProto secret;
  secret.set_type(AuthenticatorProto::SIMPLE_SECRET);
  // The length is given because the literal ends in a zero byte. A std::string built from the bare
  // pointer would stop before it and the comparison would fail.
  EXPECT_EQ(authenticator::LoggableProto(&secret).SerializeAsString(), std::string("\x08\x09\x4a\x04\x0a\x02\x08\x00", 8));
  secret.mutable_simple_secret()->set_secret("secret");
  // The cast gives the label a type other than the default, so the next check can tell a copied
  // label from one that was merely created.
  secret.mutable_simple_secret()->mutable_label()->set_type(static_cast<SimpleSecretLabelProto::SecretType>(1));
  EXPECT_EQ(authenticator::LoggableProto(&secret).loggable_simple_secret().label().type(), 1);
  // The closing quote is part of the search on purpose. The text contains the field name
  // loggable_simple_secret, so a search for the bare word would find that name; with the quote it
  // can match only a printed value.
  EXPECT_EQ(Loggable(secret).find("secret\""), std::string::npos);

  // These kinds have no loggable record of their own: the type is carried and the oneof stays
  // unset.
  for (auto kind : {AuthenticatorProto::CAP_TOKEN, AuthenticatorProto::OSPRIEL_AUTH_TOKEN, AuthenticatorProto::NARV_ROLE,
                    AuthenticatorProto::ALDUNE_MINT, AuthenticatorProto::TOVRIN}) {
    AuthenticatorProto other;
    other.set_type(kind);
    const LoggableAuthenticatorProto got = authenticator::LoggableProto(&other);
    EXPECT_EQ(got.type(), kind);
    EXPECT_EQ(got.authenticator_case(), LoggableAuthenticatorProto::AUTHENTICATOR_NOT_SET);
  }
  // A null authenticator gives an empty message, so callers need no null check of their own before
  // converting.
  EXPECT_EQ(authenticator::LoggableProto(nullptr).ByteSizeLong(), 0u);
}

// Runs the same kind through three states: text that is no ticket, a proper ticket that no
// verifier has accepted, and that ticket with Accepting installed. Fields of the ticket are shown
// only in the last state.
TEST(LoggableTest, SignOnTicket) {
  InitCreds();
  AuthenticatorProto ticket;
  ticket.set_type(AuthenticatorProto::INTERNAL_SSO_TICKET);
  ticket.mutable_internal_sso_ticket()->set_internal_sso_ticket("not a ticket");
  EXPECT_EQ(Loggable(ticket), "type: INTERNAL_SSO_TICKET loggable_internal_sso_ticket { parsable: false }");
  security::staffgate::ServiceTicket st;
  // The user is written as name@domain, and the expected text has the two halves in separate
  // fields, user and domain. The domain comes from the shared constant in both places, so the test
  // holds whatever its value is.
  st.set_user(std::string("alice@") + prodhostname::labels::kOrganisationDomain);
  st.set_service("svc");
  // This value is already in milliseconds and is expected back as 1500, neither scaled nor
  // rounded.
  st.set_auth_ts(1500);
  st.set_auth_level(7);
  st.add_group_member("g");
  // The key id is set to a recognizable word and is missing from the expected text, so a
  // conversion that began to copy it would fail here.
  st.set_key_id("KEYMARK");
  st.mutable_extra()->set_auth_type("at");
  ticket.mutable_internal_sso_ticket()->set_internal_sso_ticket(ProtoTicket(st));
  // Being well formed is not enough: until a verifier accepts the signature, the ticket is
  // reported like garbage, with no user, service or group shown.
  EXPECT_EQ(Loggable(ticket), "type: INTERNAL_SSO_TICKET loggable_internal_sso_ticket { parsable: false }");
  staffgate_minimal::InstallGlobalVerifier(std::make_shared<Accepting>());
  // The text is taken while the verifier is in place and compared after it is gone. The verifier
  // is shared state, so leaving it installed would let later tests accept tickets they should see
  // refused.
  const std::string got = Loggable(ticket);
  staffgate_minimal::InstallGlobalVerifier(nullptr);
  EXPECT_EQ(got, std::string("type: INTERNAL_SSO_TICKET loggable_internal_sso_ticket { parsable: true user: \"alice\" "
                             "domain: \"") +
                     prodhostname::labels::kOrganisationDomain +
                     "\" service_name: \"svc\" last_auth_time_ms: 1500 auth_type: \"at\" auth_level: 7 "
                     "member_group: \"g\" }");
}

// Checks seconds and nanoseconds combined into whole milliseconds, with the fraction dropped
// toward zero. The nanoseconds count upward from the second even for times before the epoch, so a
// negative time is a negative second plus a positive fraction.
TEST(LoggableTest, MillisecondsTowardZero) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The second row is -2 s plus 0.9999995 s, which is -1000.0005 ms and so -1000. Cutting the
  // nanoseconds to 999 ms first would give -2000 + 999 = -1001. In the last but one row,
  // -9223372036854776 s times 1000 is already below the int64 range, though adding 192 ms brings
  // the sum to exactly the minimum. The rows with 10413792000 and -62135596800 seconds do not fit
  // an int64 count of nanoseconds, so the sum cannot be formed in that unit either.
  const struct {
    int64_t seconds, nanos, want;
  } cases[] = {
      {1, 999'900'000, 1999},
      {-2, 999'999'500, -1000},
      {0, 500'000'001, 500},  // the first second after the epoch
      {0, 999'900'000, 999},
      {10413792000, 0, 10413792000000},
      {9223372036854775, 807'000'000, kMax},
      {-9223372036854776, 192'000'000, kMin},
      {-62135596800, 0, -62135596800000},
  };
  for (const auto& c : cases) EXPECT_EQ(authenticator::MillisTowardZero(c.seconds, c.nanos), c.want) << c.seconds;
}

// Covers the end-user record as a whole: what absence means at each level, which parts are copied,
// and which are reduced to a sign that they were there.
TEST(LoggableTest, EndUserCredentials) {
  // Null in gives null out, whereas a wrapper with no record set gives an empty message. Callers
  // that pass a wrapper can therefore use the result without a null check.
  EXPECT_EQ(LoggableProto(nullptr), nullptr);
  const EndUserCreds absent;
  ASSERT_NE(LoggableProto(&absent), nullptr);
  EXPECT_EQ(LoggableProto(&absent)->ByteSizeLong(), 0u);

  EndUserCredentialsProto proto;
  proto.add_credential()->set_type(AuthenticatorProto::TOVRIN);
  // The untyped credential in the middle has to come out as an empty entry. Dropping it would
  // shift the later ones, and entry i of the loggable form would no longer describe credential i
  // of the source.
  proto.add_credential();
  proto.add_credential()->set_type(AuthenticatorProto::CAP_TOKEN);
  EndUserCreds creds{&proto};
  auto got = LoggableProto(&creds);
  ASSERT_EQ(got->loggable_credential_size(), 3);
  EXPECT_EQ(got->loggable_credential(0).type(), AuthenticatorProto::TOVRIN);
  EXPECT_EQ(got->loggable_credential(1).ByteSizeLong(), 0u);
  EXPECT_EQ(got->loggable_credential(2).type(), AuthenticatorProto::CAP_TOKEN);

  EndUserCredentialsProto token;
  token.mutable_iam_attributes()->set_token("t");
  // The wrapper holds a plain pointer and does not own the record. Pointing it at another record
  // is enough to reuse it, as long as that record outlives the conversion.
  creds.Proto = &token;
  // The token is reduced to a flag: its text is not in the bytes. This literal holds no zero byte,
  // so it needs no explicit length.
  EXPECT_EQ(LoggableProto(&creds)->SerializeAsString(), "\x2a\x02\x08\x01");
  token.mutable_iam_attributes()->set_token("");
  EXPECT_FALSE(LoggableProto(&creds)->iam_attributes().token_present());
  EXPECT_FALSE(LoggableProto(&creds)->iam_attributes().has_authority_selector());
  token.mutable_iam_attributes()->set_authority_selector("");
  // Presence of the selector is carried separately from its content: the flag is false until the
  // setter has been called on the source and true afterwards.
  EXPECT_TRUE(LoggableProto(&creds)->iam_attributes().has_authority_selector());

  EndUserCredentialsProto access;
  // The mutable_ calls mark a nested record as present without putting anything in it, and the
  // add_ calls append one empty element. The checks below are thus about presence and counts, not
  // about content.
  access.mutable_asserted_user()->mutable_internal_use_only();
  access.add_data_access_reason();
  access.mutable_internal_access()->add_preferred_approver();
  access.mutable_internal_access()->add_preferred_approver_rotation();
  access.mutable_internal_access()->mutable_approval_store();
  creds.Proto = &access;
  got = LoggableProto(&creds);
  EXPECT_TRUE(got->has_asserted_user());
  EXPECT_EQ(got->data_access_reason_size(), 1);
  EXPECT_EQ(got->internal_access().preferred_approver_size(), 1);
  EXPECT_EQ(got->internal_access().preferred_approver_rotation_size(), 1);
  // The approval store was present in the source, and it is the one part of the internal access
  // set above that is left out.
  EXPECT_FALSE(got->internal_access().has_approval_store());
}

// Covers the original authority, which travels as an extension of the end-user record. Its
// authority entries are serialized messages inside bytes fields, so the conversion can fail on a
// single entry, and the test also watches the log for the warning this causes.
TEST(LoggableTest, OriginalAuthority) {
  logging::InitLog();
  // Where the last warning says it was logged (kept for the whole process, as
  // the sink is).
  static std::string warned_file;
  static int warned_line = 0;
  // The filter keeps warnings and drops the rest, noting on the side where each warning came from.
  // It can have no captures because the two variables it writes are static. The sink is never
  // deleted, since it stays registered after the test has ended.
  auto* warnings = new logging::CapturedMessages([](const logging::Meta& meta, std::string_view) {
    if (meta.severity != logging::Severity::kWarning) return false;
    warned_file = std::string(meta.file);
    warned_line = meta.line;
    return true;
  });
  logging::RegisterTextSink(*warnings);

  EndUserCredentialsProto proto;
  // Both literals hold zero bytes, so their lengths are spelled out; otherwise the strings would
  // end at the first zero.
  ASSERT_TRUE(proto.ParseFromString(std::string("\x3a\x02\x0a\x00", 4)));
  EndUserCreds creds{&proto};
  EXPECT_EQ(LoggableProto(&creds)->SerializeAsString(), std::string("\x3a\x04\x0a\x00\x32\x00", 6));

  // The extension is changed in place inside the record that the wrapper already points to, so
  // later conversions see the new fields without setting the wrapper again.
  OriginalAuthority* record = proto.MutableExtension(OriginalAuthority::end_user_creds_original_authority);
  LoggableOriginalAuthority::IAMAuthorityInfo valid;
  valid.set_success(true);
  record->add_iam_authority_info(valid.SerializeAsString());
  // This entry does not parse as an IAMAuthorityInfo and stands between two that do. The
  // conversion is expected to skip it with one warning and go on, leaving two entries, rather than
  // stop at it or drop the lot.
  record->add_iam_authority_info("\xff\xff");
  record->add_iam_authority_info(valid.SerializeAsString());
  auto* metadata = record->mutable_forwarding_metadata();
  metadata->set_creation_function(OriginalAuthority::FROM_EUC);
  // The version, the forwarded flag and the creation time have no place in the expected loggable
  // metadata below; of the metadata set here, the creation function alone is carried.
  metadata->set_utils_version(3);
  metadata->set_ketrim_forwarded(true);
  metadata->mutable_creation_time()->set_seconds(5);
  record->mutable_outgoing_endpoint_info()->set_service("s");
  // An entry is added, yet the loggable form is expected to have none.
  record->mutable_from_context_info()->Add();
  record->mutable_rpc_peer_pellar_info()->set_pellar_user("peer");
  // The origin sits inside nested end-user credentials here. It comes out as a field of the
  // loggable authority itself, while the nested credentials are left out.
  record->mutable_original_authority_end_user_creds()->mutable_credential_origin();
  // Present but without an authentication, which is not enough for it to be carried. The end of
  // the test sets the authentication and expects the opposite.
  record->mutable_impersonated_originator();
  // Empties the sink, so that the comparison after the conversion sees just the warnings of that
  // conversion.
  warnings->Take();
  auto got = LoggableProto(&creds);
  EXPECT_EQ(warnings->Take(),
            std::vector<std::string>{"Failed to parse IAMAuthorityInfo to LoggableOriginalAuthority_IAMAuthorityInfo."});
  // Written one call up from the converter of the original authority: at the
  // place in the credentials code that asked for it.
  EXPECT_TRUE(warned_file.ends_with("creds/creds.cc")) << warned_file;
  // The line starts at 0, so a larger value shows that the filter really ran. No exact line is
  // asked for, which lets the credentials code be edited without breaking this test.
  EXPECT_GT(warned_line, 1);
  // Refers into the message owned by got, so got must stay alive and unassigned for the checks
  // that follow.
  const LoggableOriginalAuthority& loggable =
      got->GetExtension(LoggableOriginalAuthority::loggable_end_user_creds_original_authority);
  EXPECT_EQ(loggable.iam_authority_info_size(), 2);
  // Metadata fields that the source left unset are written out with their default values, so a
  // reader of the log sees them spelled out.
  EXPECT_EQ(loggable.forwarding_metadata().ShortDebugString(),
            "creation_function: FROM_EUC forwarding_function: UNSPECIFIED_FORWARDING_FUNCTION language: "
            "UNSPECIFIED_LANGUAGE auto_forwarded: false");
  // The same holds for an endpoint: the missing method is written as an empty text. An endpoint
  // that is missing altogether stays missing, as the next check shows.
  EXPECT_EQ(loggable.outgoing_endpoint_info().ShortDebugString(), "service: \"s\" method: \"\"");
  EXPECT_FALSE(loggable.has_incoming_endpoint_info());
  EXPECT_EQ(loggable.from_context_info_size(), 0);
  // The field is deprecated in the schema, so it is read through reflection.
  const google::protobuf::FieldDescriptor* end_user_creds = loggable.GetDescriptor()->FindFieldByName("end_user_creds");
  // Stops the test if the field has gone from the schema, because the reflection call below needs
  // a real descriptor.
  ASSERT_NE(end_user_creds, nullptr);
  EXPECT_FALSE(loggable.GetReflection()->HasField(loggable, end_user_creds));
  EXPECT_TRUE(loggable.has_credential_origin());
  EXPECT_FALSE(loggable.has_impersonated_originator());
  // The loggable record has pellar_info although the source set just the peer's. The peer's name
  // must not be what fills it, which the search on the next line checks.
  EXPECT_TRUE(loggable.has_pellar_info());
  EXPECT_EQ(got->ShortDebugString().find("peer"), std::string::npos);

  // An impersonated originator with its authentication is carried.
  record->mutable_impersonated_originator()->set_originator_authentication(
      OriginalAuthority::ImpersonatedOriginator::VCS_FENNET);
  EXPECT_TRUE(LoggableProto(&creds)
                  ->GetExtension(LoggableOriginalAuthority::loggable_end_user_creds_original_authority)
                  .has_impersonated_originator());
}

// Every field the conversions carry, each with a value of its own, written
// out in full: a dropped, swapped or invented field changes the result.
TEST(LoggableTest, EveryCarriedField) {
  // Each row is converted and compared with a complete expected message. The first row also sets
  // fields that must not come through: the request URL and header, the token text, the approval
  // store, the peer's pellar_info, the metadata version and build label, and the custom component
  // identifier.
  InitCreds();
  const struct {
    const char* name;
    const char* source;  // an EndUserCredentialsProto in text form
    const char* want;    // the LoggableEndUserCredentialsProto in text form
  } rows[] = {
      {"everything",
       "credential { type: DELEGON_TOKEN delegon_request { http_method: \"PUT\" http_request_url: \"u\" "
       "http_authorization_header: \"h\" } } "
       "access_assertion: SINGLE_USER asserted_user { internal_use_only { scope: LDAP_USER } } "
       "iam_attributes { token: \"t\" authority_selector: \"sel\" } "
       "data_access_reason { manual_reason: \"why\" } data_access_reason { auto_generated_reason: \"auto\" } "
       "internal_access { preferred_approver { scope: ALDUNE_USER } preferred_approver { scope: WENDRIL_USER } "
       "preferred_approver_rotation { name: \"r1\" } preferred_approver_rotation { name: \"r2\" } "
       "approval_store { target: \"x\" } } "
       "[security.credentials.OriginalAuthority.end_user_creds_original_authority] { "
       "system_operation { } pellar_info { pellar_user: \"u\" pellar_job: \"j\" } "
       "rpc_peer_pellar_info { pellar_user: \"peer\" } "
       "incoming_endpoint_info { service: \"in\" } outgoing_endpoint_info { method: \"m\" } "
       "forwarding_metadata { forwarding_function: TO_BLOB language: GO auto_forwarded: true utils_version: 3 "
       "ketrim_build_label: \"k\" } "
       "original_authority_end_user_creds { credential_origin { authority_type: USER_CREDENTIAL } } "
       "impersonated_originator { originator_authentication: VCS_SIGNED_REQUEST } "
       "custom_component_identifier: \"c\" }",
       "loggable_credential { type: DELEGON_TOKEN loggable_delegon_request { http_method: \"PUT\" } } "
       "access_assertion: SINGLE_USER asserted_user { internal_use_only { scope: LDAP_USER } } "
       "iam_attributes { token_present: true authority_selector: \"sel\" } "
       "data_access_reason { manual_reason: \"why\" } data_access_reason { auto_generated_reason: \"auto\" } "
       "internal_access { preferred_approver { scope: ALDUNE_USER } preferred_approver { scope: WENDRIL_USER } "
       "preferred_approver_rotation { name: \"r1\" } preferred_approver_rotation { name: \"r2\" } } "
       "[security.credentials.LoggableOriginalAuthority.loggable_end_user_creds_original_authority] { "
       "system_operation { } pellar_info { pellar_user: \"u\" pellar_job: \"j\" } "
       "incoming_endpoint_info { service: \"in\" method: \"\" } "
       "outgoing_endpoint_info { service: \"\" method: \"m\" } "
       "forwarding_metadata { creation_function: UNSPECIFIED_CREATION_FUNCTION forwarding_function: TO_BLOB "
       "language: GO auto_forwarded: true } "
       "credential_origin { authority_type: USER_CREDENTIAL } "
       "impersonated_originator { originator_authentication: VCS_SIGNED_REQUEST } }"},
      {"an unspecified assertion that is present stays present; a lone job; no system operation",
       "access_assertion: UNSPECIFIED "
       "[security.credentials.OriginalAuthority.end_user_creds_original_authority] { "
       "pellar_info { pellar_job: \"j\" } forwarding_metadata { creation_function: FROM_DAR } }",
       "access_assertion: UNSPECIFIED "
       "[security.credentials.LoggableOriginalAuthority.loggable_end_user_creds_original_authority] { "
       "pellar_info { pellar_job: \"j\" } forwarding_metadata { creation_function: FROM_DAR "
       "forwarding_function: UNSPECIFIED_FORWARDING_FUNCTION language: UNSPECIFIED_LANGUAGE "
       "auto_forwarded: false } }"},
      {"nothing", "", ""},
  };
  // Both sides are parsed from text, so a misspelled field name in a row stops the test at once
  // instead of weakening the comparison. The trace adds the row's name to failures.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EndUserCredentialsProto source;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(row.source, &source));
    LoggableEndUserCredentialsProto want;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(row.want, &want));
    // The wrapper points at the local record of this turn of the loop; the converted message is
    // separately owned.
    const EndUserCreds creds{&source};
    const auto got = LoggableProto(&creds);
    ASSERT_NE(got, nullptr);
    // Equals compares presence too: a field set to its default differs from an unset one. That is
    // what gives the row with an UNSPECIFIED assertion its meaning. Repeated fields must also
    // match in order.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, want))
        << "got: " << got->ShortDebugString() << "\nwant: " << want.ShortDebugString();
  }
}

// Sets every text and bytes field of `m`, nested records included, to a
// distinct marker; `http_method` is no secret and keeps its value.
void FillWithMarkers(google::protobuf::Message* m, int depth, int& counter) {
  // Message types can contain themselves, so following nested records without a limit might not
  // end. Levels 0 to 5 are filled; a record at level 6 has already been created by the caller and
  // stays empty.
  if (depth > 5) return;
  const google::protobuf::Descriptor* d = m->GetDescriptor();
  const google::protobuf::Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    // Setting one member of a oneof clears the others. Once a member is set the rest are skipped,
    // or each would wipe out the markers written before it and just the last would remain.
    if (f->containing_oneof() != nullptr && r->HasOneof(*m, f->containing_oneof())) continue;
    if (f->name() == "http_method") continue;
    // This C++ type covers both text and bytes fields, so serialized blobs get markers as well.
    // Numbers, flags and enums fall through both branches and stay unset.
    if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
      // The counter is shared by the whole walk, so no two markers are equal and one found in the
      // output points to a single field.
      const std::string marker = "MARK" + std::to_string(counter++);
      f->is_repeated() ? r->AddString(m, f, marker) : r->SetString(m, f, marker);
    } else if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      FillWithMarkers(f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f), depth + 1, counter);
    }
  }
}

// Plants markers wherever the source can hold text, converts the lot at once and searches the
// result for them. Members are paired with kinds that do not match them as well, since a
// conversion that trusted the wrong one of the two could let a secret through.
TEST(LoggableTest, NoSecretReachesTheLoggableForm) {
  InitCreds();
  int counter = 0;
  EndUserCredentialsProto proto;
  const auto* oneof = AuthenticatorProto::descriptor()->FindOneofByName("authenticator");
  ASSERT_NE(oneof, nullptr);
  for (int m = 0; m < oneof->field_count(); ++m) {
    for (int kind = 0; kind <= 18; ++kind) {
      // Kinds are tried by number from 0 to 18, and numbers that the enum does not define are
      // passed over.
      if (!AuthenticatorProto::AuthenticatorType_IsValid(kind)) continue;
      AuthenticatorProto* a = proto.add_credential();
      a->set_type(static_cast<AuthenticatorProto::AuthenticatorType>(kind));
      const google::protobuf::FieldDescriptor* member = oneof->field(m);
      // A message member is filled all the way down, a text member gets one marker, and a member
      // of another type is left unset, so that credential has its type alone.
      if (member->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
        FillWithMarkers(a->GetReflection()->MutableMessage(a, member), 0, counter);
      } else if (member->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
        a->GetReflection()->SetString(a, member, "MARK" + std::to_string(counter++));
      }
    }
  }
  // A ticket the accepting verifier passes, with markers in its key and signature.
  security::staffgate::ServiceTicket st;
  // The user carries no marker because it is meant to appear in the loggable form, as the sign-on
  // test shows. A marker there would make the search fail for a proper result.
  st.set_user(std::string("alice@") + prodhostname::labels::kOrganisationDomain);
  st.set_key_id("MARKKEY");
  // Added after the generated credentials, so that it is the last one and can be found by index
  // below.
  AuthenticatorProto* ticket = proto.add_credential();
  ticket->set_type(AuthenticatorProto::INTERNAL_SSO_TICKET);
  // Put together by hand because ProtoTicket has a fixed signature, and this one needs a marker.
  ticket->mutable_internal_sso_ticket()->set_internal_sso_ticket(
      core::Base64EncodeAs(st.SerializeAsString(), core::Base64Alphabet::kUrlSafe, core::Base64Padding::kUnpadded) +
      "." + core::Base64EncodeAs("MARKSIG", core::Base64Alphabet::kUrlSafe, core::Base64Padding::kUnpadded));
  proto.mutable_iam_attributes()->set_token("MARKTOKEN");
  // The copy is taken before the extension exists, so the nested credentials have none of their
  // own. Assigning the record straight into its own extension would change the source while it was
  // being copied.
  const EndUserCredentialsProto inner = proto;
  *proto.MutableExtension(OriginalAuthority::end_user_creds_original_authority)->mutable_end_user_creds() = inner;
  // Without it the ticket would come out as unparsable, and its key and signature would be missing
  // from the output for the wrong reason.
  staffgate_minimal::InstallGlobalVerifier(std::make_shared<Accepting>());
  const EndUserCreds creds{&proto};
  const auto got = LoggableProto(&creds);
  staffgate_minimal::InstallGlobalVerifier(nullptr);
  // Guards the searches below: if the walk planted few or no markers, finding none in the output
  // would prove nothing.
  ASSERT_GT(counter, 20);
  // Also makes the index of the ticket in the next check valid.
  ASSERT_EQ(got->loggable_credential_size(), proto.credential_size());
  // Confirms that the ticket took the accepted path, where its fields are copied, before the
  // absence of its markers is judged.
  EXPECT_TRUE(got->loggable_credential(proto.credential_size() - 1).loggable_internal_sso_ticket().parsable());
  // Partial: a Delegon member without a method lacks its required field.
  EXPECT_EQ(got->SerializePartialAsString().find("MARK"), std::string::npos);
  // The printed form is searched as well as the bytes, since it is the form that ends up in a log.
  EXPECT_EQ(got->ShortDebugString().find("MARK"), std::string::npos) << got->ShortDebugString();
  EXPECT_EQ(got->ShortDebugString().find("TUFSS"), std::string::npos);
}

}  // namespace
}  // namespace creds
