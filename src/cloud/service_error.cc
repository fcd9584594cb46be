// Canonical codes of service answers and the service error's text.
#include "cloud/service_error.h"

#include "core/format.h"

namespace cloud {
namespace {

// Translates between HTTP statuses and canonical codes through two constant tables, and builds and
// reads the errors that carry both. The tables are separate because the directions are not
// inverses: kFailedPrecondition goes out as 400, but 400 comes back as kInvalidArgument. Each
// lookup scans its table from the front and falls back to a default when no row matches.
struct HttpMapping {
  int http_status;
  status::Code code;
};

constexpr HttpMapping kHttpMappings[] = {
    {400, status::kInvalidArgument}, {401, status::kUnauthenticated},   {403, status::kPermissionDenied},
    {404, status::kNotFound},        {409, status::kAlreadyExists},     {412, status::kFailedPrecondition},
    {416, status::kOutOfRange},      {429, status::kResourceExhausted}, {499, status::kCancelled},
    {500, status::kInternal},        {501, status::kUnimplemented},     {502, status::kUnavailable},
    {503, status::kUnavailable},     {504, status::kDeadlineExceeded},
};

// The reverse direction, one status per code.
constexpr HttpMapping kCodeMappings[] = {
    {499, status::kCancelled},          {500, status::kUnknown},           {400, status::kInvalidArgument},
    {504, status::kDeadlineExceeded},   {404, status::kNotFound},          {409, status::kAlreadyExists},
    {403, status::kPermissionDenied},   {429, status::kResourceExhausted}, {400, status::kFailedPrecondition},
    {409, status::kAborted},            {400, status::kOutOfRange},        {501, status::kUnimplemented},
    {500, status::kInternal},           {503, status::kUnavailable},       {500, status::kDataLoss},
    {401, status::kUnauthenticated},
};

}  // namespace

int HttpStatusForCode(status::Code code) {
  for (const HttpMapping& m : kCodeMappings) {
    if (m.code == code) return m.http_status;
  }
  // Reached by codes without a row, kOk among them.
  return 500;
}

status::Code CodeForHttpStatus(int http_status) {
  for (const HttpMapping& m : kHttpMappings) {
    if (m.http_status == http_status) return m.code;
  }
  // Statuses without a row are sorted by their hundreds: 418 gives kFailedPrecondition and 505
  // gives kInternal, while 200 or 302 falls through to kUnknown.
  if (http_status >= 400 && http_status < 500) return status::kFailedPrecondition;
  if (http_status >= 500 && http_status < 600) return status::kInternal;
  return status::kUnknown;
}

std::optional<status::Code> CodeFromName(std::string_view name) {
  // Counts through the codes by value, so it relies on kOk being the lowest and kUnauthenticated
  // the highest. The name must match exactly, including case.
  for (status::Code code = status::kOk; code <= status::kUnauthenticated; ++code) {
    if (status::CodeString(code) == name) return code;
  }
  return std::nullopt;
}

std::string ServiceError::Message() const {
  std::string text = core::Sprintf("Error %d: %s", http_status_, message_);
  if (!reason_.empty()) text += ", " + reason_;
  return text;
}

// The status text is the whole Message(), with the HTTP status and reason in it, not the bare
// message_.
std::optional<status::Status> ServiceError::CarriedStatus() const { return status::Status(nullptr, code_, Message()); }

core::Error NewServiceError(status::Code code, int http_status, std::string message, std::string reason) {
  // The texts are cut here, not in the constructor, so a ServiceError built directly keeps them at
  // full length. The code and the HTTP status are stored as passed, with neither derived from the
  // other.
  return core::Error(std::make_shared<ServiceError>(code, http_status, core::CutQuoted(message),
                                                    core::CutQuoted(reason)));
}

int HttpStatusOf(const core::Error& err) {
  const auto* found = core::As<ServiceError>(err);
  return found ? found->http_status() : 0;
}

}  // namespace cloud
