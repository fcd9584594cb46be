// Errors of the cloud services: the answer's HTTP status (REST), the service's
// message and reason, and the canonical code the steps classify by.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace cloud {

// Canonical codes (the numbers every status value uses).
enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The canonical name of a code ("NOT_FOUND"); "UNKNOWN" for an unknown number.
std::string_view CodeName(Code code);
// The code named `name` ("ALREADY_EXISTS"), or false when none is.
bool CodeFromName(std::string_view name, Code& code);
// The canonical code of an HTTP status that is not a success.
Code CodeForHttpStatus(int http_status);

class ServiceError : public core::ErrorRep {
 public:
  // `http_status` is 0 for errors that did not come from an HTTP answer.
  ServiceError(Code code, int http_status, std::string message, std::string reason)
      : code_(code), http_status_(http_status), message_(std::move(message)), reason_(std::move(reason)) {}

  // "Error 409: <message>, <reason>" for an HTTP answer (", <reason>" only when
  // there is one); "<CODE_NAME>: <message>" otherwise.
  std::string Message() const override;

  Code code() const { return code_; }
  int http_status() const { return http_status_; }
  const std::string& message() const { return message_; }
  const std::string& reason() const { return reason_; }

 private:
  Code code_;
  int http_status_;
  std::string message_;
  std::string reason_;
};

core::Error NewServiceError(Code code, int http_status, std::string message, std::string reason = "");
// An error of the client itself (refused input, transport failure) with a code.
core::Error NewCodeError(Code code, std::string message);

// The code of the first ServiceError along the wrap chain; kOk for no error,
// kUnknown when none carries one.
Code CodeOf(const core::Error& err);
// The HTTP status of the first ServiceError along the chain; 0 when none.
int HttpStatusOf(const core::Error& err);

}  // namespace cloud
