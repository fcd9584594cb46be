// Canonical codes of service answers and the service error's text.
#include "cloud/service_error.h"

#include <array>

#include "core/format.h"

namespace cloud {
namespace {

constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",        "CANCELLED",          "UNKNOWN",        "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
    "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
    "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED",
};

struct HttpMapping {
  int http_status;
  Code code;
};

constexpr HttpMapping kHttpMappings[] = {
    {400, Code::kInvalidArgument},   {401, Code::kUnauthenticated},   {403, Code::kPermissionDenied},
    {404, Code::kNotFound},          {409, Code::kAlreadyExists},     {412, Code::kFailedPrecondition},
    {416, Code::kOutOfRange},        {429, Code::kResourceExhausted}, {499, Code::kCancelled},
    {500, Code::kInternal},          {501, Code::kUnimplemented},     {502, Code::kUnavailable},
    {503, Code::kUnavailable},       {504, Code::kDeadlineExceeded},
};

}  // namespace

std::string_view CodeName(Code code) {
  auto n = static_cast<size_t>(code);
  return n < kCodeNames.size() ? kCodeNames[n] : "UNKNOWN";
}

bool CodeFromName(std::string_view name, Code& code) {
  for (size_t n = 0; n < kCodeNames.size(); ++n) {
    if (kCodeNames[n] == name) {
      code = static_cast<Code>(n);
      return true;
    }
  }
  return false;
}

Code CodeForHttpStatus(int http_status) {
  for (const HttpMapping& m : kHttpMappings) {
    if (m.http_status == http_status) return m.code;
  }
  if (http_status >= 400 && http_status < 500) return Code::kFailedPrecondition;
  if (http_status >= 500 && http_status < 600) return Code::kInternal;
  return Code::kUnknown;
}

std::string ServiceError::Message() const {
  if (http_status_ == 0) return core::Sprintf("%s: %s", CodeName(code_), message_);
  std::string text = core::Sprintf("Error %d: %s", http_status_, message_);
  if (!reason_.empty()) text += ", " + reason_;
  return text;
}

core::Error NewServiceError(Code code, int http_status, std::string message, std::string reason) {
  return core::Error(std::make_shared<ServiceError>(code, http_status, std::move(message), std::move(reason)));
}

core::Error NewCodeError(Code code, std::string message) {
  return NewServiceError(code, 0, std::move(message));
}

Code CodeOf(const core::Error& err) {
  if (!err) return Code::kOk;
  const auto* found = core::As<ServiceError>(err);
  return found ? found->code() : Code::kUnknown;
}

int HttpStatusOf(const core::Error& err) {
  const auto* found = core::As<ServiceError>(err);
  return found ? found->http_status() : 0;
}

}  // namespace cloud
