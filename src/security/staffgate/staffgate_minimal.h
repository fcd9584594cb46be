// Sign-on service tickets of the employee sign-on system: parsing of the v2
// text form and the proto form into a LoginTicket, and the check of the
// ticket's signature through the process-wide verifier. Tickets are outside
// input: anything malformed is an error, never a crash. Nothing is logged.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/replaceable.h"
#include "core/result.h"

namespace security::staffgate {
class AgentAttributes;
class SignedAuthenticationData;
enum Tag : int;
}  // namespace security::staffgate

namespace staffgate_minimal {

// The strength of a sign-on.
using AuthLevel = int64_t;

// A scale of named authentication levels, one per in-house sign-on method,
// weakest first. No operation of this component reads them.
inline constexpr AuthLevel AuthLevelPassword = 100;
inline constexpr AuthLevel AuthLevelPasswordAndOtp = 200;
inline constexpr AuthLevel AuthLevelSoftwareToken = 500;
inline constexpr AuthLevel AuthLevelPlatformCertificate = 1'000;
inline constexpr AuthLevel AuthLevelTrustedDevice = 2'000;
inline constexpr AuthLevel AuthLevelHardwareToken = 5'000;
inline constexpr AuthLevel AuthLevelSecurityKey = 10'000;
inline constexpr AuthLevel AuthLevelSecurityKeyTrustedDevice = 20'000;
inline constexpr AuthLevel AuthLevelPlatformAuthenticator = 50'000;
inline constexpr AuthLevel AuthLevelSecurityKeyAndPin = 100'000;
inline constexpr AuthLevel AuthLevelReauthenticated = 250'000;
inline constexpr AuthLevel AuthLevelHardwareBoundSession = 1'000'000;
inline constexpr AuthLevel AuthLevelAttestedHardwareSession = 2'500'000;

// Group-membership policies and validity verdicts for callers that validate
// a parsed ticket; no operation of this component performs that validation.
enum GroupPolicy : int { GroupPolicyNone = 0, GroupPolicyAtLeastOne = 1, GroupPolicySkip = 2 };
enum IsValid : int {
  IsValidValid = 0,
  IsValidMismatchedService = 1,
  IsValidAuthLevelTooLow = 2,
  IsValidTicketExpired = 3,
  IsValidTicketMissingGroups = 4,
  IsValidTicketWrongScheme = 5,
};
inline constexpr std::chrono::hours DefaultMaxTicketAge{20};

struct TicketSignature {
  std::string Method;  // the signature algorithm
  std::string KeyId;   // the signing key
  std::string Hash;    // the signature value, bytes
};

// Checks a ticket's signature over its signed bytes; nil means good.
class TicketVerifier {
 public:
  virtual ~TicketVerifier();
  virtual core::Error Verify(const TicketSignature& signature, std::string_view signed_bytes) = 0;
};

// A parsed ticket. Times keep seconds and nanoseconds apart, so every v2
// time (years 0000 to 9999) and every millisecond count of the proto form is
// held exactly.
struct LoginTicket {
  int64_t Version = 0;
  std::string User;
  int64_t AlduneID = 0;
  int64_t ProdAlduneID = 0;
  std::string Dusi;
  timespec DusiObtained{};
  std::string Domain;
  std::string Service;
  timespec AuthTime{};
  std::string AuthType;
  std::string AuthMethod;
  staffgate_minimal::AuthLevel AuthLevel = 0;
  std::vector<std::string> MemberGroups;
  std::vector<std::string> NonMemberGroups;
  bool IsForHTTPS = false;
  std::string CertFP;
  std::vector<security::staffgate::Tag> Tags;
  TicketSignature Signature;
  bool PasswordExpired = false;
  // Copies of the decoded records, or null when the ticket has none.
  std::shared_ptr<const security::staffgate::SignedAuthenticationData> SignedAuthnData;
  std::chrono::milliseconds CreationDelta{0};
  std::string Email;
  std::shared_ptr<const security::staffgate::AgentAttributes> AgentAttributes;
};

// The settings of one parse.
struct loginTicketParseOptions {
  bool thirdPartyDomainEnabled = false;
};

// Changes the settings of one parse; applied in order after the flag.
using LoginTicketParseOption = std::function<void(loginTicketParseOptions&)>;

// Accepts (or refuses) addresses outside the organisation's own domain.
LoginTicketParseOption WithThirdPartyDomainEnabled(bool enabled);

// Parses a v2 ticket (any text holding "|") or a proto-form ticket and checks
// its signature. A format error, and a signature error (no verifier
// installed: "No global verifier set", or the verifier's own error), each
// come back alone: a ticket whose signature failed is never handed out.
core::Result<LoginTicket> ParseLoginTicket(std::string_view ticket,
                                           const std::vector<LoginTicketParseOption>& options = {});

// Replaces the process-wide verifier (null empties it) once every running
// verification has returned. The program installs none; tests do.
void InstallGlobalVerifier(std::shared_ptr<TicketVerifier> verifier);

// Called by InstallGlobalVerifier when a running verification holds it back,
// just before it starts to wait. Does nothing by default; tests observe it.
core::Replaceable<void()>& InstallationWaitsProbe();

// Declares the flag staffgate_partner_domains and registers the ticket
// schema.
void InitStaffgateMinimal();

}  // namespace staffgate_minimal
