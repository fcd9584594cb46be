// The HTTP seam of the appliance API client: one request out, one response
// back. The authorised HTTPS client of the cloud layer implements it in
// production; tests plug in a loopback client.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "qrfe/api/goclient_v1alpha1/records.h"

namespace goclient_v1alpha1 {

struct HttpRequest {
  std::string method;
  std::string url;
  Header header;
};

struct HttpResponse {
  int status = 0;
  Header header;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends `request` under `ctx` (adding the bearer token where the client is
  // authorised) and answers the response whatever its status, or the
  // transport's error.
  virtual core::Result<HttpResponse> Send(const core::Context& ctx, const HttpRequest& request) = 0;
};

// "x-qorv-api-client" becomes "X-Qorv-Api-Client": the first letter and every
// letter after "-" in upper case, the others in lower case.
std::string CanonicalHeaderKey(std::string_view name);

// Headers a context carries for every outgoing request made under it.
core::Context WithOutgoingHeaders(const core::Context& parent, Header header);
const Header* OutgoingHeaders(const core::Context& ctx);

}  // namespace goclient_v1alpha1
