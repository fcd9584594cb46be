// The API error value: its text and its decoding from an error reply.
#include "qrfe/api/goclient_v1alpha1/api_error.h"

#include <optional>

#include "core/format.h"
#include "qrfe/api/goclient_v1alpha1/json_members.h"

namespace goclient_v1alpha1 {
namespace {

using nlohmann::json;

constexpr int kFirstSuccess = 200;
constexpr int kLastSuccess = 299;

std::string TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return "";
  const size_t end = text.find_last_not_of(kSpace);
  return std::string(text.substr(begin, end - begin + 1));
}

// The member named `key`, or else one whose name differs only in letter case.
const json* Member(const json& object, std::string_view key) {
  for (const auto& [name, value] : object.items()) {
    if (name == key) return &value;
  }
  for (const auto& [name, value] : object.items()) {
    if (internal::KeysMatchIgnoringCase(name, key)) return &value;
  }
  return nullptr;
}

bool ReadText(const json* value, std::string& out) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool ReadErrorItems(const json* value, std::vector<ErrorItem>& out) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_array()) return false;
  for (const json& item : *value) {
    ErrorItem entry;
    if (!item.is_null()) {
      if (!item.is_object()) return false;
      if (!ReadText(Member(item, "reason"), entry.reason) || !ReadText(Member(item, "message"), entry.message)) {
        return false;
      }
    }
    out.push_back(std::move(entry));
  }
  return true;
}

// Decodes {"error": {...}}: no value when the reply does not decode, a value
// without error when it decodes but carries no "error".
std::optional<std::optional<ApiError>> DecodeReply(const json& reply) {
  if (reply.is_null()) return std::optional<ApiError>();
  if (!reply.is_object()) return std::nullopt;
  const json* error = Member(reply, "error");
  if (error == nullptr || error->is_null()) return std::optional<ApiError>();
  if (!error->is_object()) return std::nullopt;
  ApiError out;
  if (const json* code = Member(*error, "code"); code != nullptr && !code->is_null()) {
    if (!code->is_number_integer() || code->get<int64_t>() != static_cast<int>(code->get<int64_t>())) {
      return std::nullopt;
    }
    out.code = code->get<int>();
  }
  if (!ReadText(Member(*error, "message"), out.message)) return std::nullopt;
  if (const json* details = Member(*error, "details"); details != nullptr && !details->is_null()) {
    if (!details->is_array()) return std::nullopt;
    out.details.assign(details->begin(), details->end());
  }
  if (!ReadErrorItems(Member(*error, "errors"), out.errors)) return std::nullopt;
  return std::optional<ApiError>(std::move(out));
}

std::optional<ApiError> DecodeErrorBody(const std::string& body) {
  json parsed;
  try {
    parsed = json::parse(body);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  // A body that begins with "[" is a list of replies; the first one counts.
  if (!body.empty() && body[0] == '[') {
    if (!parsed.is_array()) return std::nullopt;
    if (parsed.empty()) return std::nullopt;
    parsed = parsed[0];
  }
  auto decoded = DecodeReply(parsed);
  if (!decoded.has_value()) return std::nullopt;
  return *decoded;
}

}  // namespace

std::string ApiError::Message() const {
  if (errors.empty() && message.empty()) {
    return core::Sprintf("velmorapi: got HTTP response code %d with body: %v", code, body);
  }
  std::string out = core::Sprintf("velmorapi: Error %d: ", code);
  out += message;
  // The details and the list are the service's own text: each is quoted cut,
  // as every message of an answer is. The list keeps whole lines, up to the
  // one that reaches the limit; "..." stands for those left out.
  if (!details.empty()) {
    out += "\nDetails:";
    out += "\n" + core::CutQuoted(json(details).dump(2, ' ', false, json::error_handler_t::replace)) + "\n";
  }
  if (errors.empty()) return TrimSpace(out);
  if (errors.size() == 1 && errors[0].message == message) {
    return out + core::Sprintf(", %s", errors[0].reason);
  }
  out += "\nMore details:\n";
  size_t listed = 0;
  for (const ErrorItem& item : errors) {
    if (listed >= core::kMaxQuotedBytes) return out + "...";
    const std::string line = core::Sprintf("Reason: %s, Message: %s\n", item.reason, item.message);
    listed += line.size();
    out += line;
  }
  return out;
}

core::Error MakeApiError(ApiError error) {
  return core::Error(std::make_shared<const ApiError>(std::move(error)));
}

core::Error CheckResponse(const HttpResponse& response) {
  if (response.status >= kFirstSuccess && response.status <= kLastSuccess) return core::Error();
  std::optional<ApiError> decoded = DecodeErrorBody(response.body);
  ApiError error = decoded.has_value() ? std::move(*decoded) : ApiError{};
  if (!decoded.has_value() || error.code == 0) error.code = response.status;
  // Kept for the error's text: the first core::kMaxQuotedBytes of the body and
  // of each message only, as the other clients quote theirs.
  error.body = core::CutQuoted(response.body);
  error.message = core::CutQuoted(error.message);
  for (ErrorItem& item : error.errors) {
    item.message = core::CutQuoted(item.message);
    item.reason = core::CutQuoted(item.reason);
  }
  error.header = response.header;
  return MakeApiError(std::move(error));
}

}  // namespace goclient_v1alpha1
