// Error values: a nullable, cheaply copied handle to an immutable error, with an
// optional wrapped cause. Callers classify errors by what they carry (a
// canonical code, a sentinel identity, a concrete type), never by their text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace core {

class Error;

// What every error is made of. Subclasses carry typed facts (a status code, an
// HTTP status, ...); `As<T>` finds them anywhere along the wrap chain.
class ErrorRep {
 public:
  virtual ~ErrorRep() = default;
  // The full text of the error, causes included where the error embeds them.
  virtual std::string Message() const = 0;
  // The wrapped cause, or a nil error.
  virtual Error Unwrap() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorRep> rep) : rep_(std::move(rep)) {}

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The error's text; "<nil>" for no error.
  std::string Message() const;
  Error Unwrap() const;
  const ErrorRep* rep() const { return rep_.get(); }

  // Two handles are the same error when they share one representation: this is
  // how sentinel errors are recognised.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  std::shared_ptr<const ErrorRep> rep_;
};

// A plain error with a message (and, for `Wrap`, a cause).
Error New(std::string message);
// An error whose text is `message` and whose cause is `cause`; the cause's text
// is not added: `message` is expected to contain it where wanted.
Error Wrap(std::string message, Error cause);

// True when `target` is `err` or any error that `err` wraps.
bool Is(const Error& err, const Error& target);

// The first representation of type T along the wrap chain, or null.
template <typename T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* found = dynamic_cast<const T*>(e.rep())) return found;
  }
  return nullptr;
}

}  // namespace core
