// Sending JSON requests and reading JSON answers.
#include "cloud/rest_client.h"

#include "cloud/default_credentials.h"
#include "cloud/endpoints.h"
#include "cloud/service_error.h"
#include "core/format.h"
#include "util/status/status.h"

namespace cloud {
namespace {

// An answer body quoted in an error is cut to this many bytes.
constexpr size_t kQuotedBodyLimit = 256;

}  // namespace

core::Error ErrorFromAnswer(const HttpResponse& answer) {
  int http_status = static_cast<int>(answer.status);
  status::Code code = CodeForHttpStatus(http_status);
  std::string message;
  std::string reason;
  Json json = Json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  const Json* error =
      json.is_object() && json.contains("error") && json["error"].is_object() ? &json["error"] : nullptr;
  if (error != nullptr) {
    message = error->value("message", "");
    if (auto it = error->find("status"); it != error->end() && it->is_string()) {
      code = CodeFromName(it->get<std::string>()).value_or(code);
    }
    if (auto it = error->find("errors"); it != error->end() && it->is_array() && !it->empty() && (*it)[0].is_object()) {
      reason = (*it)[0].value("reason", "");
    }
  }
  if (message.empty()) {
    message = answer.body.size() > kQuotedBodyLimit ? answer.body.substr(0, kQuotedBodyLimit) + "..." : answer.body;
  }
  return NewServiceError(code, http_status, std::move(message), std::move(reason));
}

core::Result<RestClient> RestClient::New(std::string default_endpoint, ClientOptions options) {
  std::shared_ptr<HttpTransport> transport =
      options.transport ? std::move(options.transport) : std::make_shared<HttpTransport>();
  std::shared_ptr<TokenSource> tokens = std::move(options.token_source);
  if (!tokens) {
    auto found = FindDefaultCredentials(DefaultEndpoints(), std::move(options.scopes), transport);
    if (!found.ok()) return found.error();
    tokens = std::move(*found);
  }
  std::string endpoint = options.endpoint.empty() ? std::move(default_endpoint) : std::move(options.endpoint);
  return RestClient(WithoutTrailingSlashes(std::move(endpoint)), std::move(tokens), std::move(transport));
}

void RestClient::set_endpoint(std::string endpoint) { endpoint_ = WithoutTrailingSlashes(std::move(endpoint)); }

core::Result<Json> RestClient::Call(const core::Context& ctx, std::string_view method, std::string_view path,
                                    const Json* body, const HeaderList& extra_headers) const {
  core::Result<Token> token = tokens_->Fetch(ctx);
  if (!token.ok()) return token.error();
  HttpRequest request;
  request.method = std::string(method);
  request.url = endpoint_ + "/" + std::string(path);
  request.headers = {{"Authorization", "Bearer " + std::string(token->access_token.Reveal())},
                     {"User-Agent", std::string(kUserAgent)},
                     {"Accept", "application/json"}};
  if (body != nullptr) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body->dump();
    request.has_body = true;
  }
  request.headers.insert(request.headers.end(), extra_headers.begin(), extra_headers.end());
  core::Result<HttpResponse> answer = transport_->Send(ctx, request);
  if (!answer.ok()) return answer.error();
  if (answer->status < 200 || answer->status > 299) return ErrorFromAnswer(*answer);
  if (answer->body.empty()) return Json::object();
  Json json = Json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    return status::Error(status::kInternal, core::Sprintf("%s %s: the answer is not JSON", method, request.url));
  }
  return json;
}

}  // namespace cloud
