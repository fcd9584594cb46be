// Token sources that ask a token service: the OAuth 2.0 token endpoint (signed
// service-account assertion or refresh token) and the hosted environment's own
// token service.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cloud/http_transport.h"
#include "cloud/token.h"

namespace cloud {

struct ServiceAccountKey {
  std::string client_email;
  std::string private_key_pem;  // secret
  std::string private_key_id;
};

struct RefreshCredentials {
  std::string client_id;
  std::string client_secret;  // secret
  std::string refresh_token;  // secret
};

// The token of a token service's answer. Its lifetime ("expires_in") is
// believed up to one day; 0 or less makes the token serve this request and be
// renewed on the next. Errors quote only the answer's error fields.
core::Result<Token> ReadTokenAnswer(const HttpResponse& answer);

// Lifetime of a signed assertion.
inline constexpr std::chrono::seconds kAssertionLifetime{3600};

// The RS256-signed JWT assertion of `key` for `scopes` and `audience`, issued
// at `now`. Errors name the key's problem, never the key.
core::Result<std::string> SignAssertion(const ServiceAccountKey& key, const std::vector<std::string>& scopes,
                                        std::string_view audience, core::Time now);

std::unique_ptr<TokenSource> NewServiceAccountTokenSource(std::shared_ptr<HttpTransport> transport,
                                                          std::string token_endpoint, ServiceAccountKey key,
                                                          std::vector<std::string> scopes);
std::unique_ptr<TokenSource> NewRefreshTokenSource(std::shared_ptr<HttpTransport> transport, std::string token_endpoint,
                                                   RefreshCredentials credentials);
// `metadata_endpoint` is the base address of the hosted token service.
std::unique_ptr<TokenSource> NewMetadataTokenSource(std::shared_ptr<HttpTransport> transport,
                                                    std::string metadata_endpoint);

}  // namespace cloud
