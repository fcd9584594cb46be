// Plain and wrapping errors, and the chain walks.
#include "core/error.h"

namespace core {

// Defined outside the class because Error is still an incomplete type there. The nil result is
// what ends the walks of Is and As.
Error ErrorRep::Unwrap() const { return Error(); }

std::string Error::Message() const { return rep_ ? rep_->Message() : "<nil>"; }

Error Error::Unwrap() const { return rep_ ? rep_->Unwrap() : Error(); }

namespace {

class TextError final : public ErrorRep {
 public:
  TextError(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string message_;
  Error cause_;
};

}  // namespace

Error New(std::string message) {
  return Error(std::make_shared<TextError>(std::move(message), Error()));
}

Error Wrap(std::string message, Error cause) {
  return Error(std::make_shared<TextError>(std::move(message), std::move(cause)));
}

bool Is(const Error& err, const Error& target) {
  // Needs its own answer, since the loop below stops at a nil handle without comparing it: two nil
  // errors match, and a nil target is not found in a real error.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

}  // namespace core
