// Issuing and checking access tokens.
#include "access_tokens.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace standin {
namespace {

// Makes random bearer tokens, remembers the member and expiry of each, and resolves them again.
// Issue and Lookup share one map under a mutex and take the time from the caller, so no clock is
// read here. BearerToken stands apart from that state and only cuts the token out of a header
// value.
constexpr size_t kTokenBytes = 24;
constexpr std::string_view kTokenPrefix = "sat.";

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // Without randomness a token could be guessed; refusing to serve is safer.
    throw std::runtime_error("no random source for access tokens");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    // High half first: 0xAF becomes "af", so 24 bytes give 48 digits.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

std::string AccessTokens::Issue(const std::string& member, core::Time now) {
  std::string token = std::string(kTokenPrefix) + RandomHex(kTokenBytes);
  std::lock_guard lock(mu_);
  tokens_[token] = Issued{member, now + std::chrono::seconds(kAccessTokenSeconds)};
  return token;
}

std::optional<std::string> AccessTokens::Lookup(const std::string& token, core::Time now) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  // The expiry instant itself is already too late. The lookup that finds an expired entry also
  // drops it.
  if (now >= it->second.expiry) {
    tokens_.erase(it);
    return std::nullopt;
  }
  return it->second.member;
}

std::string BearerToken(const std::string& authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  // With <=, a bare "Bearer " gives the empty string, like a wrong scheme.
  if (authorization.size() <= kScheme.size() || authorization.compare(0, kScheme.size(), kScheme) != 0) {
    return "";
  }
  return authorization.substr(kScheme.size());
}

}  // namespace standin
