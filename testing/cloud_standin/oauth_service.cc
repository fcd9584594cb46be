// The OAuth token endpoint: a signed JWT grant of a seeded service-account key,
// or a seeded user's refresh token, is exchanged for an access token.
#include "core/format.h"
#include "jwt_grant.h"
#include "services.h"

namespace standin {
namespace {

constexpr const char* kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr const char* kRefreshGrant = "refresh_token";
// Both the served route and the end of the URL that JwtGrant hands to VerifyJwtGrant, so the two
// change together.
constexpr const char* kTokenPath = "/token";

// An absent field and an empty one both give an empty text, so the callers report either as
// missing.
std::string Field(const Call& call, const std::string& key) {
  auto it = call.form.find(key);
  return it == call.form.end() ? std::string() : it->second;
}

// The member carries its kind as a prefix, "serviceAccount:" or "user:", in the form that policy
// bindings use, so the issued token can be matched against them.
Reply Grant(Backend& b, const std::string& member) {
  const std::string token = b.tokens.Issue(member, core::Now());
  return Reply{200, {{"access_token", token}, {"expires_in", kAccessTokenSeconds}, {"token_type", "Bearer"}}, {}};
}

Reply JwtGrant(Backend& b, Call& call) {
  const std::string assertion = Field(call, "assertion");
  if (assertion.empty()) return OAuthError(400, "invalid_request", "Missing required parameter: assertion");
  auto email = VerifyJwtGrant(b.state, assertion, call.base_url + kTokenPath, core::Now());
  if (!email.ok()) return OAuthError(400, "invalid_grant", email.error().Message());
  // A grant that verifies is not enough: the account it names must also be present in the state.
  if (!b.state.accounts.count(*email)) return OAuthError(400, "invalid_grant", "Invalid grant: account not found");
  return Grant(b, "serviceAccount:" + *email);
}

// A wrong secret leaves the loop and gets the same 401 as an unknown client. A wrong refresh token
// gets a 400 once client and secret match.
Reply RefreshGrant(Backend& b, Call& call) {
  const std::string refresh_token = Field(call, "refresh_token");
  if (refresh_token.empty()) return OAuthError(400, "invalid_request", "Missing required parameter: refresh_token");
  for (const AuthorizedUser& user : b.state.users) {
    if (user.client_id != Field(call, "client_id")) continue;
    if (user.client_secret != Field(call, "client_secret")) break;
    if (user.refresh_token != refresh_token)
      return OAuthError(400, "invalid_grant", "Token has been expired or revoked.");
    return Grant(b, "user:" + user.email);
  }
  return OAuthError(401, "invalid_client", "The OAuth client was not found.");
}

// Chooses the exchange by grant_type; a missing type is invalid_request, an unknown one
// unsupported_grant_type.
Reply Token(Backend& b, Call& call) {
  const std::string grant = Field(call, "grant_type");
  if (grant == kJwtBearerGrant) return JwtGrant(b, call);
  if (grant == kRefreshGrant) return RefreshGrant(b, call);
  if (grant.empty()) return OAuthError(400, "invalid_request", "Missing required parameter: grant_type");
  return OAuthError(400, "unsupported_grant_type", core::Sprintf("Invalid grant_type: %s", grant));
}

}  // namespace

RestService OAuthService() { return RestService{"oauth", ErrorShape::kOAuth, false, {{"POST", kTokenPath, Token}}}; }

}  // namespace standin
