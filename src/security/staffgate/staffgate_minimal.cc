// The sign-on ticket parser: the v2 text form and the proto form, in the
// order of their steps, and the signature check under the verifier lock.
#include "security/staffgate/staffgate_minimal.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/flag/flag.h"
#include "base/flag/number_parse.h"
#include "core/component.h"
#include "core/encoding.h"
#include "core/format.h"
#include "core/utc_time.h"
#include "production/machine_locality/prodhostname/labels.h"
#include "security/staffgate/service_ticket.pb.h"
#include "security/staffgate/service_ticket_schema.h"

namespace staffgate_minimal {
namespace {

// Both ticket forms compare the domain with this for exact equality, so a subdomain of it counts
// as a third party.
constexpr std::string_view kOwnDomain = prodhostname::labels::kOrganisationDomain;
// Parts 0 to 8 are the signed fields; parts 9, 10 and 11 are the signature's method, key id and
// hash.
constexpr size_t kV2Parts = 12;
// The proto form's fixed values.
constexpr char kProtoAuthMethod[] = "LDAP";
constexpr char kProtoSignatureMethod[] = "ecdsa";

// Null until InitStaffgateMinimal runs. It points at the flag's own storage, so a flag set later
// takes effect at the next parse.
bool* partner_domains_flag = nullptr;

// The process-wide verifier. Verification holds the reader side for the whole
// call, so an installation waits for every running verification.
std::shared_mutex verifier_mu;
// The pointer is allocated once and never destroyed, so it outlives static destruction at exit.
// Hold verifier_mu around each use: shared to read, exclusive to assign.
std::shared_ptr<TicketVerifier>& GlobalVerifier() {
  static auto* verifier = new std::shared_ptr<TicketVerifier>();
  return *verifier;
}

core::Error verify(const TicketSignature& signature, std::string_view signed_bytes) {
  std::shared_lock lock(verifier_mu);
  // A reference is enough because the lock keeps InstallGlobalVerifier from assigning until Verify
  // returns. Verify may run on several threads at once, and must not install a verifier itself, as
  // that would wait for its own reader lock.
  const std::shared_ptr<TicketVerifier>& verifier = GlobalVerifier();
  if (!verifier) return core::New("No global verifier set");
  return verifier->Verify(signature, signed_bytes);
}

// The pieces of `text` between the separators; with `max_parts`, the last
// piece keeps every separator after the one before it.
std::vector<std::string_view> split(std::string_view text, char sep, size_t max_parts = 0) {
  std::vector<std::string_view> parts;
  // Zero means no limit. With a limit of 2, "a|b|c" gives "a" and "b|c": after one cut, 1 + 1 < 2
  // is false and the rest stays whole.
  while (max_parts == 0 || parts.size() + 1 < max_parts) {
    const size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  // This also runs for empty text, so the result has at least one piece, and a trailing separator
  // yields a final empty piece.
  parts.push_back(text);
  return parts;
}

// A millisecond count since the epoch as whole seconds rounded down and the
// nanoseconds left over; no intermediate overflows at either end.
timespec fromMillis(int64_t ms) {
  int64_t seconds = ms / 1000;
  int64_t millis = ms % 1000;
  // Division truncates toward zero, so a negative count can leave a negative remainder: -1500
  // gives -1 and -500, corrected here to -2 seconds and 500 milliseconds.
  if (millis < 0) {
    --seconds;
    millis += 1000;
  }
  timespec t{};
  t.tv_sec = seconds;
  t.tv_nsec = millis * 1'000'000;
  return t;
}

// A decimal 64-bit integer with an optional sign; the error is the number
// parser's, naming `parser` and the whole text.
core::Result<int64_t> parseDecimal(std::string_view text, std::string_view parser) {
  flag::Parsed<int64_t> parsed = flag::ParseDecimalInt(text, 64, parser);
  if (parsed.error) return parsed.error;
  return parsed.value;
}

core::Result<LoginTicket> parseV2Ticket(std::string_view ticket, const loginTicketParseOptions& options) {
  // The parts are views into `ticket`, which signed_bytes below needs: it finds its end by
  // subtracting data pointers.
  const std::vector<std::string_view> parts = split(ticket, '|', kV2Parts);
  // The split stops at 12, so only too few parts can fail here. Surplus "|" text stays in part 11
  // and fails as base64.
  if (parts.size() < kV2Parts) return core::Errorf("ill-formatted SSO ticket, wanted 12 parts, got %d", parts.size());
  // The order of the checks decides which error a ticket with several bad parts reports: version,
  // level, time, then hash.
  core::Result<int64_t> version = parseDecimal(parts[0], "Atoi");
  if (!version.ok()) return version.error();
  core::Result<int64_t> level = parseDecimal(parts[7], "ParseInt");
  if (!level.ok()) return level.error();
  // Part 4 has the layout "20060102150405": fourteen digits, UTC.
  core::Result<timespec> auth_time = core::ParseUtcTime14(parts[4]);
  if (!auth_time.ok()) return auth_time.error();
  core::Result<std::string> hash =
      core::Base64DecodeAs(parts[11], core::Base64Alphabet::kStandard, core::Base64Padding::kPadded);
  if (!hash.ok()) return hash.error();

  LoginTicket t;
  // "g1:-g2::g4" gives the members "g1", "" and "g4" and the non-member "g2".
  for (std::string_view group : split(parts[8], ':')) {
    if (!group.empty() && group[0] == '-') {
      t.NonMemberGroups.emplace_back(group.substr(1));
    } else {
      t.MemberGroups.emplace_back(group);
    }
  }
  t.Version = *version;
  t.Service = parts[3];
  t.AuthTime = *auth_time;
  t.AuthType = parts[5];
  t.AuthMethod = parts[6];
  t.AuthLevel = *level;
  t.Signature = {.Method = std::string(parts[9]), .KeyId = std::string(parts[10]), .Hash = std::move(*hash)};
  t.Email = core::Sprintf("%s@%s", parts[1], parts[2]);
  // With partner domains accepted, User and Domain stay empty even for the own domain, and the
  // address is found only in Email.
  if (!options.thirdPartyDomainEnabled) {
    if (parts[2] != kOwnDomain) return core::Errorf("unsupported 3rd party ticket domain: %s", t.Email);
    t.User = parts[1];
    t.Domain = parts[2];
  }
  // Parts 0 to 8 as received, with the "|" between them.
  const std::string_view signed_bytes = ticket.substr(0, parts[9].data() - ticket.data() - 1);
  if (core::Error err = verify(t.Signature, signed_bytes)) return err;
  return t;
}

core::Result<LoginTicket> parseProtoTicket(std::string_view ticket, const loginTicketParseOptions& options) {
  // No limit is given, so that surplus dots are counted and refused. The dot is not in the
  // URL-safe base64 alphabet and cannot occur inside a valid piece.
  const std::vector<std::string_view> pieces = split(ticket, '.');
  if (pieces.size() != 2) return core::Errorf("ill-formatted SSO ticket, wanted 2 parts, got %d", pieces.size());
  core::Result<std::string> record =
      core::Base64DecodeAs(pieces[0], core::Base64Alphabet::kUrlSafe, core::Base64Padding::kUnpadded);
  if (!record.ok()) return record.error();
  security::staffgate::ServiceTicket st;
  if (!st.ParseFromString(*record)) {
    return core::Errorf("cannot decode %s", security::staffgate::ServiceTicket::descriptor()->full_name());
  }
  core::Result<std::string> hash =
      core::Base64DecodeAs(pieces[1], core::Base64Alphabet::kUrlSafe, core::Base64Padding::kUnpadded);
  if (!hash.ok()) return hash.error();

  LoginTicket t;
  t.Version = st.version();
  t.AlduneID = st.aldune_id();
  t.ProdAlduneID = st.prod_aldune_id();
  t.Service = st.service();
  t.AuthTime = fromMillis(st.auth_ts());
  t.AuthMethod = kProtoAuthMethod;
  t.AuthLevel = st.auth_level();
  t.MemberGroups.assign(st.group_member().begin(), st.group_member().end());
  t.NonMemberGroups.assign(st.group_non_member().begin(), st.group_non_member().end());
  t.IsForHTTPS = st.is_for_https();
  // Without this submessage the fields set below keep the defaults of LoginTicket.
  if (st.has_extra()) {
    const security::staffgate::ExtraFields& extra = st.extra();
    if (extra.has_dusi()) {
      t.Dusi = extra.dusi().dusi();
      t.DusiObtained = fromMillis(extra.dusi().timestamp_ms());
    }
    t.AuthType = extra.auth_type();
    t.CertFP = extra.vmc_id();
    for (int tag : extra.tags()) t.Tags.push_back(static_cast<security::staffgate::Tag>(tag));
    t.PasswordExpired = extra.expired_pwd();
  }
  t.Signature = {.Method = kProtoSignatureMethod, .KeyId = st.key_id(), .Hash = std::move(*hash)};
  if (st.has_signed_authn_data()) {
    // `st` ends with this function, so the ticket needs a copy of its own.
    t.SignedAuthnData = std::make_shared<security::staffgate::SignedAuthenticationData>(st.signed_authn_data());
  }
  t.CreationDelta = std::chrono::milliseconds(st.creation_delta());
  t.Email = st.user();
  if (st.has_agent_attributes()) {
    t.AgentAttributes = std::make_shared<security::staffgate::AgentAttributes>(st.agent_attributes());
  }
  if (!options.thirdPartyDomainEnabled) {
    // Exactly one "@" is required here. With partner domains accepted this check is skipped, and
    // any user text passes into Email.
    const std::vector<std::string_view> address = split(st.user(), '@');
    if (address.size() != 2) return core::Errorf("wrong email address: %q", st.user());
    if (address[1] != kOwnDomain) return core::Errorf("unsupported 3rd party ticket domain: %s", st.user());
    t.User = address[0];
    t.Domain = address[1];
  }
  // The signature covers the decoded bytes as received. Serialising `st` again is not guaranteed
  // to give the same bytes.
  if (core::Error err = verify(t.Signature, *record)) return err;
  return t;
}

}  // namespace

TicketVerifier::~TicketVerifier() = default;

LoginTicketParseOption WithThirdPartyDomainEnabled(bool enabled) {
  return [enabled](loginTicketParseOptions& options) { options.thirdPartyDomainEnabled = enabled; };
}

core::Result<LoginTicket> ParseLoginTicket(std::string_view ticket,
                                           const std::vector<LoginTicketParseOption>& options) {
  // This must come before the flag pointer is read on the way to the settings.
  InitStaffgateMinimal();
  loginTicketParseOptions settings;
  settings.thirdPartyDomainEnabled = *partner_domains_flag;
  // Options run after the flag, so they can turn partner domains off as well as on, and the last
  // one wins.
  for (const LoginTicketParseOption& option : options) option(settings);
  // Neither the URL-safe alphabet nor the dot includes "|", so no well-formed proto ticket is
  // taken for the v2 form.
  if (ticket.find('|') != std::string_view::npos) return parseV2Ticket(ticket, settings);
  return parseProtoTicket(ticket, settings);
}

core::Replaceable<void()>& InstallationWaitsProbe() {
  static auto* probe = new core::Replaceable<void()>([] {});
  return *probe;
}

void InstallGlobalVerifier(std::shared_ptr<TicketVerifier> verifier) {
  // The first attempt does not block, so the probe is called only when the lock is held elsewhere.
  // The probe runs without the lock.
  std::unique_lock lock(verifier_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    InstallationWaitsProbe()();
    lock.lock();
  }
  // The old verifier is released while the lock is held. If this was its last owner, its
  // destructor runs here and must neither verify nor install.
  GlobalVerifier() = std::move(verifier);
}

void InitStaffgateMinimal() {
  PRENDIX_COMPONENT_INIT("security/staffgate") {
    flag::InitFlag();
    security::staffgate::InitServiceTicketSchema();
    partner_domains_flag = &flag::Bool("staffgate_partner_domains", false,
                                       core::Sprintf("Enables support for other domains than *.%s.", kOwnDomain));
  };
}

}  // namespace staffgate_minimal
