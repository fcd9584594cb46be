// Texts of canonical errors and the predefined ones.
#include "util/status/canonical_error.h"

#include <array>
#include <memory>
#include <string_view>

#include "core/format.h"

namespace status {
namespace {

// Indexed by code; note "canceled" with one l, unlike the space's code text.
constexpr std::array<std::string_view, 17> kCodeText = {
    "",
    "canceled",
    "unknown",
    "invalid argument",
    "deadline exceeded",
    "not found",
    "already exists",
    "permission denied",
    "resource exhausted",
    "failed precondition",
    "aborted",
    "out of range",
    "unimplemented",
    "internal",
    "unavailable",
    "data loss",
    "unauthenticated",
};

}  // namespace

std::string CanonicalError::Message() const {
  // Code 0 is left out because its table entry is empty, so it reads "code 0". The bounds are
  // checked on the signed value, which sends negative codes and those from 17 up to the same
  // fallback.
  if (code_ > 0 && code_ < static_cast<Code>(kCodeText.size())) return std::string(kCodeText[code_]);
  return core::Sprintf("code %v", code_);
}

// Builds a new status at each call and never gives nullopt; for code 0 the status is an OK one,
// which FromError rejects.
std::optional<Status> CanonicalError::CarriedStatus() const { return Status(nullptr, code_, Message()); }

core::Error CanonicalErrorOf(Code code) { return core::Error(std::make_shared<CanonicalError>(code)); }

const core::Error& ErrInvalidArgument() {
  // Created at the first call and kept for the whole run. Every caller gets the same object, which
  // comparison with == relies on; CanonicalErrorOf allocates a new one each time.
  static const core::Error err = CanonicalErrorOf(kInvalidArgument);
  return err;
}

const core::Error& ErrFailedPrecondition() {
  static const core::Error err = CanonicalErrorOf(kFailedPrecondition);
  return err;
}

const core::Error& ErrInternal() {
  static const core::Error err = CanonicalErrorOf(kInternal);
  return err;
}

}  // namespace status
