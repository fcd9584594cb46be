// Canonical errors: a canonical code used directly as an error value, with the
// fixed texts of the canonical codes ("canceled", "not found", ...).
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "util/status/status.h"

namespace status {

class CanonicalError final : public core::ErrorRep, public StatusCarrier {
 public:
  explicit CanonicalError(Code code) : code_(code) {}
  Code code() const { return code_; }
  // The code's fixed text, or "code %v" for a code without one.
  std::string Message() const override;
  // A new canonical-space status with the code and the same text.
  std::optional<Status> CarriedStatus() const override;
  bool Timeout() const { return code_ == kDeadlineExceeded; }
  bool Temporary() const { return code_ == kUnavailable; }

 private:
  Code code_;
};

// A canonical error of `code`.
core::Error CanonicalErrorOf(Code code);

// The predefined canonical errors, one value each (compare with ==).
const core::Error& ErrInvalidArgument();
const core::Error& ErrFailedPrecondition();
const core::Error& ErrInternal();

}  // namespace status
