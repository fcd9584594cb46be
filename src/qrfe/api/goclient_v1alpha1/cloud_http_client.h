// The authorised HTTPS client of the cloud layer behind the client's HTTP
// seam: each request gets a bearer token from the default credentials.
#pragma once

#include <memory>

#include "cloud/http_transport.h"
#include "cloud/token.h"
#include "qrfe/api/goclient_v1alpha1/transport.h"

namespace goclient_v1alpha1 {

class CloudHttpClient : public HttpClient {
 public:
  CloudHttpClient(std::shared_ptr<cloud::HttpTransport> transport, std::shared_ptr<cloud::TokenSource> tokens)
      : transport_(std::move(transport)), tokens_(std::move(tokens)) {}

  core::Result<HttpResponse> Send(const core::Context& ctx, const HttpRequest& request) override;

 private:
  std::shared_ptr<cloud::HttpTransport> transport_;
  std::shared_ptr<cloud::TokenSource> tokens_;
};

// Initialises what the client uses (the cloud access layer).
void InitGoclientV1alpha1();

}  // namespace goclient_v1alpha1
