// Sending JSON requests and reading JSON answers.
#include "cloud/rest_client.h"

#include <algorithm>

#include "cloud/default_credentials.h"
#include "cloud/endpoints.h"
#include "cloud/service_error.h"
#include "core/format.h"
#include "core/utf8.h"
#include "util/status/status.h"

namespace cloud {
namespace {

// An answer body quoted in an error is cut to this many bytes.
constexpr size_t kQuotedBodyLimit = 256;

// The field as text; empty when absent or of another type (for error answers,
// whose shape is only a hint).
std::string TextOrEmpty(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Characters that show nothing where they stand: the default-ignorable code
// points, the Hangul fillers among them. An address holding one reads as
// another address.
bool IsInvisibleRune(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kInvisible[] = {
      {0x00AD, 0x00AD}, {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160}, {0x17B4, 0x17B5},
      {0x180B, 0x180F}, {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F}, {0x3164, 0x3164},
      {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  return std::any_of(std::begin(kInvisible), std::end(kInvisible),
                     [r](const Range& range) { return r >= range.lo && r <= range.hi; });
}

}  // namespace

core::Result<std::string> TextField(const Json& answer, std::string_view name, std::string_view what) {
  if (!answer.is_object()) return status::Error(status::kInternal, core::Sprintf("%s is not a JSON object", what));
  auto it = answer.find(name);
  if (it == answer.end()) return std::string();
  if (!it->is_string()) {
    return status::Error(status::kInternal, core::Sprintf("%s has a %q that is not a text", what, name));
  }
  return it->get<std::string>();
}

core::Result<std::string> RequiredTextField(const Json& answer, std::string_view name, std::string_view what) {
  auto text = TextField(answer, name, what);
  if (!text.ok()) return text.error();
  if (text->empty()) return status::Error(status::kInternal, core::Sprintf("%s has no %q", what, name));
  return text;
}

bool IsAccountAddress(std::string_view address) {
  const size_t at = address.find('@');
  const bool one_at = at != std::string_view::npos && at > 0 && at + 1 < address.size() &&
                      address.find('@', at + 1) == std::string_view::npos;
  if (!one_at || !core::ValidUtf8(address)) return false;
  // Every character printable, visible and none a blank: no control
  // character (C0, DEL, C1), no white space of any script, no non-character
  // and nothing default-ignorable.
  for (size_t i = 0; i < address.size();) {
    const auto [rune, width] = core::DecodeRune(address.substr(i));
    if (rune == ' ' || !core::IsPrintableRune(rune) || IsInvisibleRune(rune)) return false;
    i += width;
  }
  return true;
}

core::Result<std::string> AccountEmailField(const Json& answer, std::string_view name, std::string_view what) {
  auto email = RequiredTextField(answer, name, what);
  if (!email.ok()) return email.error();
  if (!IsAccountAddress(*email)) {
    return status::Error(status::kInternal,
                         core::Sprintf("%s has a %q that is not a service-account address: %q", what, name, *email));
  }
  return email;
}

core::Error ErrorFromAnswer(const HttpResponse& answer) {
  int http_status = static_cast<int>(answer.status);
  status::Code code = CodeForHttpStatus(http_status);
  std::string message;
  std::string reason;
  Json json = Json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  const Json* error =
      json.is_object() && json.contains("error") && json["error"].is_object() ? &json["error"] : nullptr;
  if (error != nullptr) {
    message = TextOrEmpty(*error, "message");
    // OK names no error: an answer that claims it is classified by its HTTP status.
    if (auto it = error->find("status"); it != error->end() && it->is_string()) {
      const std::optional<status::Code> named = CodeFromName(it->get<std::string>());
      if (named && *named != status::kOk) code = *named;
    }
    if (auto it = error->find("errors"); it != error->end() && it->is_array() && !it->empty() && (*it)[0].is_object()) {
      reason = TextOrEmpty((*it)[0], "reason");
    }
  }
  if (message.empty()) {
    message = core::CutQuoted(answer.body, kQuotedBodyLimit);
  }
  return NewServiceError(code, http_status, std::move(message), std::move(reason));
}

core::Result<Json> ReadAnswer(std::string_view method, std::string_view url, const HttpResponse& answer) {
  if (answer.status < 200 || answer.status > 299) return ErrorFromAnswer(answer);
  if (answer.body.empty()) return Json::object();
  Json json = Json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    return status::Error(status::kInternal, core::Sprintf("%s %s: the answer is not JSON", method, url));
  }
  if (!json.is_object()) {
    return status::Error(status::kInternal, core::Sprintf("%s %s: the answer is not a JSON object", method, url));
  }
  return json;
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
  HttpRequest request;
  request.method = std::string(method);
  request.url = endpoint_ + "/" + std::string(path);
  if (body != nullptr) {
    // The JSON writer refuses text that is not valid UTF-8; such a value must
    // not reach the service in any form, nor cost a token exchange.
    try {
      request.body = body->dump();
    } catch (const nlohmann::json::exception&) {
      return status::Error(status::kInvalidArgument,
                           core::Sprintf("%s %s: the request holds text that is not valid UTF-8", method, request.url));
    }
    request.has_body = true;
  }
  core::Result<Token> token = tokens_->Fetch(ctx);
  if (!token.ok()) return token.error();
  request.headers = {{"Authorization", "Bearer " + std::string(token->access_token.Reveal())},
                     {"User-Agent", std::string(kUserAgent)},
                     {"Accept", "application/json"}};
  if (body != nullptr) request.headers.emplace_back("Content-Type", "application/json");
  request.headers.insert(request.headers.end(), extra_headers.begin(), extra_headers.end());
  core::Result<HttpResponse> answer = transport_->Send(ctx, request);
  if (!answer.ok()) return answer.error();
  return ReadAnswer(method, request.url, *answer);
}

}  // namespace cloud
