// Error answers in each service's JSON shape.
#include "rest_reply.h"

namespace standin {

// Statuses not listed fall into two groups: from 500 up, such as 500 or 502, they give "INTERNAL";
// anything lower, such as 405, gives "FAILED_PRECONDITION".
const char* CanonicalName(int http_status) {
  switch (http_status) {
    case 400:
      return "INVALID_ARGUMENT";
    case 401:
      return "UNAUTHENTICATED";
    case 403:
      return "PERMISSION_DENIED";
    case 404:
      return "NOT_FOUND";
    case 409:
      return "ALREADY_EXISTS";
    case 412:
      return "FAILED_PRECONDITION";
    case 429:
      return "RESOURCE_EXHAUSTED";
    case 501:
      return "UNIMPLEMENTED";
    case 503:
      return "UNAVAILABLE";
    case 504:
      return "DEADLINE_EXCEEDED";
    default:
      return http_status >= 500 ? "INTERNAL" : "FAILED_PRECONDITION";
  }
}

Reply ApiError(int http_status, const std::string& message, const std::string& reason) {
  nlohmann::json error = {{"code", http_status}, {"message", message}, {"status", CanonicalName(http_status)}};
  // The extra pair of braces makes a list holding one object, which clients read as errors[0].
  // Without a reason the member is left out, not sent empty.
  if (!reason.empty()) error["errors"] = {{{"reason", reason}, {"message", message}}};
  return Reply{http_status, {{"error", error}}, {}};
}

// Unlike ApiError, this shape has no "status" name; clients tell errors apart by errors[0].reason.
Reply StorageError(int http_status, const std::string& reason, const std::string& message) {
  nlohmann::json error = {{"code", http_status},
                          {"message", message},
                          {"errors", {{{"domain", "global"}, {"reason", reason}, {"message", message}}}}};
  return Reply{http_status, {{"error", error}}, {}};
}

// Here "error" is a plain string, not an object, so the HTTP status does not appear in the body.
Reply OAuthError(int http_status, const std::string& code, const std::string& description) {
  return Reply{http_status, {{"error", code}, {"error_description", description}}, {}};
}

}  // namespace standin
