// HTTPS transport of the REST clients: HTTP/1.1 through libcurl, loaded on the
// first request, with kept-alive connections per transport, TLS verification
// always on, CA bundle and proxies from the standard environment variables,
// a deadline and a stall limit per request (RequestLimits). Plain
// HTTP only to loopback hosts (and where the caller explicitly allows it).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/endpoints.h"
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
  // Requests limited by DefaultRequestLimits(), or by `limits`.
  HttpTransport();
  explicit HttpTransport(RequestLimits limits);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends one request and answers the response, whatever its status. Errors:
  // a refused URL (INVALID_ARGUMENT), a refused dial (the dial check's error),
  // a failed transfer (UNAVAILABLE; a request past its deadline or stalled
  // too long among them), libcurl missing (FAILED_PRECONDITION), or
  // the context's error when it ended during the transfer. A request whose
  // method is not idempotent is sent at most once. Thread-safe; concurrent
  // requests use separate connections.
  core::Result<HttpResponse> Send(const core::Context& ctx, const HttpRequest& request);

 private:
  struct State;  // idle libcurl handles and their connections

  RequestLimits limits_;
  std::unique_ptr<State> state_;
};

}  // namespace cloud
