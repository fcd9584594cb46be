// RS256 verification of JWT grants with OpenSSL.
#include "core/encoding.h"
#include "jwt_grant.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "core/format.h"

namespace standin {
namespace {

using nlohmann::json;

// Longest lifetime of a grant, and the clock skew allowed on its issue time.
constexpr int64_t kMaxGrantSeconds = 3600;
// The allowance applies to iat alone; exp is compared with the current time without slack.
constexpr int64_t kSkewSeconds = 60;

// Each failure, an unreadable PEM included, comes back as false, so the caller simply tries its
// next candidate key. The unique_ptrs free the OpenSSL objects on every return path.
bool VerifySignature(const std::string& pem, const std::string& signed_part, const std::string& signature) {
  // The BIO reads straight from pem without copying it, so pem has to outlive bio.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  // RS256 means RSA with SHA-256, so a key of another type is refused before the digest is set up.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative value for other
  // errors, hence the comparison with 1 instead of a truth test.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
}

core::Result<json> DecodePart(const std::string& part) {
  auto bytes = core::Base64DecodeAs(part, core::Base64Alphabet::kUrlSafe, core::Base64Padding::kUnpadded);
  if (!bytes.ok()) return core::New("Invalid JWT: bad base64url text.");
  // The false argument turns exceptions off: malformed text yields a discarded value, which the
  // next line tests.
  json j = json::parse(*bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return core::New("Invalid JWT: not a JSON object.");
  return j;
}

// The keys that may have signed the grant: the one named by "kid", else every
// key of the issuer.
std::vector<const AccountKey*> CandidateKeys(const State& state, const json& header, const std::string& issuer) {
  std::vector<const AccountKey*> keys;
  // A "kid" that names no known key gives an empty list, with no fallback to the issuer's other
  // keys. A "kid" that is not a string counts as absent.
  if (header.contains("kid") && header["kid"].is_string()) {
    auto it = state.account_keys.find(header["kid"].get<std::string>());
    if (it != state.account_keys.end()) keys.push_back(&it->second);
    return keys;
  }
  for (const auto& [id, key] : state.account_keys) {
    if (key.email == issuer) keys.push_back(&key);
  }
  return keys;
}

core::Error CheckClaims(const json& claims, const std::string& token_url, core::Time now) {
  // A missing "aud" becomes null and an array is not equal to a string, so both fail here.
  if (claims.value("aud", json()) != token_url) {
    return core::New(core::Sprintf("Invalid JWT: Failed audience check. The right audience is %s", token_url));
  }
  // The type test also proves the member exists, which operator[] on a const object requires.
  if (!claims.value("scope", json()).is_string() || claims["scope"].get<std::string>().empty()) {
    return core::New("Invalid JWT: the grant names no scope.");
  }
  const json iat = claims.value("iat", json());
  const json exp = claims.value("exp", json());
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The type tests come first because get would throw on a string. With now_s at 1000, exp 1001
  // passes and 1000 fails; iat 1060 passes and 1061 fails. A span of 3600 seconds passes, 3601
  // does not.
  if (!iat.is_number_integer() || !exp.is_number_integer() || exp.get<int64_t>() <= now_s ||
      iat.get<int64_t>() > now_s + kSkewSeconds || exp.get<int64_t>() - iat.get<int64_t>() > kMaxGrantSeconds) {
    return core::New(
        "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe. "
        "Check your iat and exp values in the JWT claim.");
  }
  return {};
}

}  // namespace

core::Result<std::string> VerifyJwtGrant(const State& state, const std::string& assertion, const std::string& token_url,
                                         core::Time now) {
  const size_t dot1 = assertion.find('.');
  // Without this guard, dot1 + 1 would wrap to 0 when there is no dot. For "a.b.c" the dots are at
  // 1 and 3, and the search from 4 must find nothing.
  const size_t dot2 = dot1 == std::string::npos ? dot1 : assertion.find('.', dot1 + 1);
  if (dot2 == std::string::npos || assertion.find('.', dot2 + 1) != std::string::npos) {
    return core::New("Invalid JWT: the assertion is not three dot-separated parts.");
  }
  auto header = DecodePart(assertion.substr(0, dot1));
  if (!header.ok()) return header.error();
  auto claims = DecodePart(assertion.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!claims.ok()) return claims.error();
  auto signature = core::Base64DecodeAs(assertion.substr(dot2 + 1), core::Base64Alphabet::kUrlSafe, core::Base64Padding::kUnpadded);
  if (!signature.ok()) return core::New("Invalid JWT: bad base64url text.");
  // The header is the caller's own text, so the algorithm is pinned here and not taken from it.
  if (header->value("alg", json()) != "RS256") return core::New("Invalid JWT: only RS256 is accepted.");
  const json iss = claims->value("iss", json());
  if (!iss.is_string()) return core::New("Invalid JWT: no issuer.");
  const std::string issuer = iss.get<std::string>();
  // The signature covers the encoded header and claims with the dot between them, so this must be
  // the original text, not re-encoded JSON.
  const std::string signed_part = assertion.substr(0, dot2);
  bool verified = false;
  for (const AccountKey* key : CandidateKeys(state, *header, issuer)) {
    // The issuer comparison matters for the "kid" case, where the named key may belong to another
    // account.
    if (key->email == issuer && VerifySignature(key->public_key_pem, signed_part, *signature)) {
      verified = true;
      break;
    }
  }
  if (!verified) return core::New("Invalid JWT Signature.");
  // Claims are judged after the signature holds, so a forged grant gets the signature error
  // whatever its times or audience.
  if (core::Error err = CheckClaims(*claims, token_url, now)) return err;
  return issuer;
}

}  // namespace standin
