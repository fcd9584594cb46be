// Sending the client's requests through the cloud layer's HTTPS transport, and
// the default authorised client of NewService.
#include "qrfe/api/goclient_v1alpha1/cloud_http_client.h"

#include "cloud/cloud.h"
#include "cloud/default_credentials.h"
#include "cloud/endpoints.h"
#include "core/component.h"
#include "qrfe/api/goclient_v1alpha1/service.h"

namespace goclient_v1alpha1 {

// Turns one client request into a cloud-layer call and maps the answer back. Send fetches a token
// first, so a token failure returns before the request goes out, and it copies the status without
// judging it. NewAuthorizedClient builds the client that Send runs on.
core::Result<HttpResponse> CloudHttpClient::Send(const core::Context& ctx, const HttpRequest& request) {
  auto token = tokens_->Fetch(ctx);
  if (!token.ok()) return token.error();
  cloud::HttpRequest out;
  out.method = request.method;
  out.url = request.url;
  for (const auto& [name, values] : request.header) {
    for (const std::string& value : values) out.headers.emplace_back(name, value);
  }
  // Added after the caller's headers, as one more entry; it does not replace an Authorization
  // header already present in the request.
  out.headers.emplace_back("Authorization", "Bearer " + std::string(token->access_token.Reveal()));
  auto answer = transport_->Send(ctx, out);
  if (!answer.ok()) return answer.error();
  HttpResponse response;
  response.status = static_cast<int>(answer->status);
  // Names that canonicalise to the same key gather their values under it, in the order received.
  for (auto& [name, value] : answer->headers) response.header[CanonicalHeaderKey(name)].push_back(std::move(value));
  response.body = std::move(answer->body);
  return response;
}

core::Result<std::shared_ptr<HttpClient>> NewAuthorizedClient(const core::Context&, const ClientSettings& settings) {
  auto transport = std::make_shared<cloud::HttpTransport>();
  // The token source shares this transport, so it is passed here before the move below.
  auto tokens = cloud::FindDefaultCredentials(cloud::DefaultEndpoints(), settings.scopes, transport);
  if (!tokens.ok()) return tokens.error();
  return std::shared_ptr<HttpClient>(std::make_shared<CloudHttpClient>(std::move(transport), std::move(*tokens)));
}

void InitGoclientV1alpha1() {
  PRENDIX_COMPONENT_INIT("qrfe/api/goclient_v1alpha1") { cloud::InitCloud(); };
}

}  // namespace goclient_v1alpha1
