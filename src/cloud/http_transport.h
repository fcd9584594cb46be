// HTTPS transport of the REST clients: HTTP/1.1 on OpenSSL with a few kept-alive
// connections per transport, TLS verification always on, CA bundle and proxies
// from the standard environment variables, no deadline. Plain HTTP only to
// loopback hosts (and where the caller explicitly allows it).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace cloud {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sends `body` (possibly empty) as the request content.
  bool has_body = false;
  // Allows "http://" to a host that is not loopback (the hosted token service).
  bool allow_plain_http = false;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // Names as received, in order; repeated headers stay separate entries.
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// True for "localhost", 127.0.0.0/8 and [::1].
bool IsLoopbackHost(std::string_view host);

class HttpTransport {
 public:
  HttpTransport();
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends one request and answers the response, whatever its status. Errors:
  // a refused URL (INVALID_ARGUMENT), a refused dial or a failed transfer
  // (UNAVAILABLE), or the context's error when it ended during the transfer.
  // Requests are serialised: one transfer at a time per transport.
  core::Result<HttpResponse> Send(const core::Context& ctx, const HttpRequest& request);

 private:
  struct State;  // idle connections and TLS settings, guarded by mu_

  std::mutex mu_;
  std::unique_ptr<State> state_;
};

}  // namespace cloud
