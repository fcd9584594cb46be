// Answers of the REST services: a status and a JSON body, with the error shapes
// of each service (the common {"error":{code,message,status}} form, the object
// storage form with "errors" reasons, and the OAuth form).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace standin {

struct Reply {
  int status = 200;
  nlohmann::json body = nlohmann::json::object();
  // Extra response headers (for example WWW-Authenticate on a 401).
  std::vector<std::pair<std::string, std::string>> headers;
};

// The canonical status name the services put beside an HTTP status.
const char* CanonicalName(int http_status);

// {"error":{"code","message","status","errors":[{"reason","message"}]}}.
Reply ApiError(int http_status, const std::string& message, const std::string& reason = "");
// Object storage: {"error":{"code","message","errors":[{"domain":"global","reason","message"}]}}.
Reply StorageError(int http_status, const std::string& reason, const std::string& message);
// OAuth: {"error": code, "error_description": text}.
Reply OAuthError(int http_status, const std::string& code, const std::string& description);

}  // namespace standin
