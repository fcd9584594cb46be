// Errors of the cloud services: the answer's HTTP status (REST), the service's
// message and reason, and the canonical code the steps classify by. A service
// error offers a status value, so status::ApproximateCanonicalCode finds its
// code anywhere along a wrap chain.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "util/status/status.h"

namespace cloud {

// The canonical code of an HTTP status that is not a success.
status::Code CodeForHttpStatus(int http_status);
// The HTTP status a refused request of the canonical code `code` is answered
// with (FAILED_PRECONDITION: 400); 500 for a code that names none.
int HttpStatusForCode(status::Code code);
// The canonical code named `name` ("ALREADY_EXISTS"), or nullopt.
std::optional<status::Code> CodeFromName(std::string_view name);

class ServiceError final : public core::ErrorRep, public status::StatusCarrier {
 public:
  ServiceError(status::Code code, int http_status, std::string message, std::string reason)
      : code_(code), http_status_(http_status), message_(std::move(message)), reason_(std::move(reason)) {}

  // "Error 409: <message>, <reason>" (", <reason>" only when there is one).
  std::string Message() const override;
  // A canonical status with the code and this error's text.
  std::optional<status::Status> CarriedStatus() const override;

  status::Code code() const { return code_; }
  int http_status() const { return http_status_; }
  const std::string& message() const { return message_; }
  const std::string& reason() const { return reason_; }

 private:
  status::Code code_;
  int http_status_;
  std::string message_;
  std::string reason_;
};

// The service's message and reason are quoted cut (core::CutQuoted).
core::Error NewServiceError(status::Code code, int http_status, std::string message, std::string reason = "");

// The HTTP status of the first ServiceError along the chain; 0 when none.
int HttpStatusOf(const core::Error& err);

}  // namespace cloud
