// The API error value of a failed answer (status outside 200 to 299) and the
// check that builds it from the response.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "qrfe/api/goclient_v1alpha1/transport.h"

namespace goclient_v1alpha1 {

struct ErrorItem {
  std::string reason;
  std::string message;
};

class ApiError : public core::ErrorRep {
 public:
  int code = 0;
  std::string message;
  // Arbitrary JSON values of the error reply's "details".
  std::vector<nlohmann::json> details;
  std::string body;
  Header header;
  std::vector<ErrorItem> errors;

  std::string Message() const override;
};

core::Error MakeApiError(ApiError error);

// Nil for a status from 200 to 299; otherwise the API error value, decoded
// from the error reply in the body where there is one.
core::Error CheckResponse(const HttpResponse& response);

}  // namespace goclient_v1alpha1
