// The JSON request layer every REST client shares: base address, bearer token,
// user agent, JSON bodies, and service error answers turned into errors with
// canonical codes.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/http_transport.h"
#include "cloud/token.h"
#include "core/context.h"
#include "core/result.h"

namespace cloud {

using Json = nlohmann::json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How a client is built; every field is optional.
struct ClientOptions {
  std::string endpoint;                       // empty: the service's configured endpoint
  std::vector<std::string> scopes;            // empty: the cloud-platform scope
  std::shared_ptr<TokenSource> token_source;  // null: the default credentials
  std::shared_ptr<HttpTransport> transport;   // null: a new transport
};

// The error of a non-success answer: HTTP status, the service's message and
// reason, and the canonical code (from the answer's "status" when it names
// one, else from the HTTP status).
core::Error ErrorFromAnswer(const HttpResponse& answer);

// The JSON object of a success answer to `method` on `url` (an empty object for
// an empty body); the service's error for any other status; an error when the
// body is not JSON or not a JSON object.
core::Result<Json> ReadAnswer(std::string_view method, std::string_view url, const HttpResponse& answer);

// The text field `name` of the answer object `answer`: empty when absent, an
// error naming `what` (the answer) and the field when it is not a text.
core::Result<std::string> TextField(const Json& answer, std::string_view name, std::string_view what);

// The text field `name` that an answer must hold (the name of what was
// created or read): an error naming `what` and the field when it is absent,
// empty or not a text. An answer that lacks what was asked is not a success.
core::Result<std::string> RequiredTextField(const Json& answer, std::string_view name, std::string_view what);

// Whether `address` is one service-account address, as an IAM member must
// be: exactly one "@" with text on both sides, no white space, no control
// character, no non-character, no default-ignorable character (fillers,
// joiners, variation selectors) and nothing that is not UTF-8.
bool IsAccountAddress(std::string_view address);

// A service-account address read from an answer, checked (IsAccountAddress)
// before it is used in a grant or shown. The error names `what` and the
// field, with the address escaped.
core::Result<std::string> AccountEmailField(const Json& answer, std::string_view name, std::string_view what);

class RestClient {
 public:
  // Resolves the options: `default_endpoint` when none is given, the default
  // credentials when no token source is given (their errors are returned).
  static core::Result<RestClient> New(std::string default_endpoint, ClientOptions options);

  // Sends `method` to "<endpoint>/<path>" (`path` already escaped) with `body`
  // as JSON when given, and answers the decoded JSON object of a success (an
  // empty object for an empty answer). A body holding text that is not valid
  // UTF-8 is refused before anything is sent; a success answer that is not a
  // JSON object is an error.
  core::Result<Json> Call(const core::Context& ctx, std::string_view method, std::string_view path,
                          const Json* body = nullptr, const HeaderList& extra_headers = {}) const;

  const std::string& endpoint() const { return endpoint_; }
  // Base address of the requests, without a trailing "/".
  void set_endpoint(std::string endpoint);

 private:
  RestClient(std::string endpoint, std::shared_ptr<TokenSource> tokens, std::shared_ptr<HttpTransport> transport)
      : endpoint_(std::move(endpoint)), tokens_(std::move(tokens)), transport_(std::move(transport)) {}

  std::string endpoint_;
  std::shared_ptr<TokenSource> tokens_;
  std::shared_ptr<HttpTransport> transport_;
};

}  // namespace cloud
