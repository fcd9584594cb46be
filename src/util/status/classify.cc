// Classification of error values: carried statuses, canonical errors, number
// parse errors and the platform errors of input, ended contexts and failed
// system calls.
#include "util/status/classify.h"

#include <cerrno>

#include "base/flag/number_parse.h"
#include "core/context.h"
#include "core/syserror.h"
#include "util/status/canonical_error.h"

namespace status {
namespace {

const StatusCarrier* CarrierOf(const core::Error& err) { return dynamic_cast<const StatusCarrier*>(err.rep()); }

// The canonical code of a failed number parse, by its cause.
Code NumberParseCode(const flag::NumError& parse) {
  const core::Error& cause = parse.cause();
  if (cause == flag::ErrRange()) return kOutOfRange;
  if (cause == flag::ErrSyntax()) return kInvalidArgument;
  const std::string text = cause ? cause.Message() : "";
  if (text.starts_with("invalid base ") || text.starts_with("invalid bit size ")) return kInvalidArgument;
  return kUnknown;
}

const flag::NumError* NumberParseOf(const core::Error& err) { return dynamic_cast<const flag::NumError*>(err.rep()); }

// The platform errors this runtime knows: the end of input, input that ended
// early and the errors of an ended context (compared by identity), and
// system-call errors by their error number (a write to a closed pipe is
// EPIPE).
std::optional<Code> ConvertCode(const core::Error& err) {
  if (err == core::EndOfInput()) return kOutOfRange;
  if (err == core::UnexpectedEndOfInput()) return kFailedPrecondition;
  if (auto* sys = dynamic_cast<const core::SysError*>(err.rep()); sys != nullptr && sys->errnum() == EPIPE) {
    return kFailedPrecondition;
  }
  if (err == core::Canceled()) return kCancelled;
  if (err == core::DeadlineExceeded()) return kDeadlineExceeded;
  if (auto* sys = dynamic_cast<const core::SysError*>(err.rep())) {
    switch (sys->errnum()) {
      case 0:
        return kOk;
      case EEXIST:
      case ENOTEMPTY:
        return kAlreadyExists;
      case ENOENT:
        return kNotFound;
      case EACCES:
      case EPERM:
        return kPermissionDenied;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::optional<Status>, bool> FromError(const core::Error& err) {
  if (!err) return {std::nullopt, true};
  if (const StatusCarrier* own = CarrierOf(err)) {
    std::optional<Status> st = own->CarriedStatus();
    if (!st || st->ok()) return {std::nullopt, false};
    return {std::move(st), true};
  }
  const StatusCarrier* found = core::As<StatusCarrier>(err);
  if (found == nullptr) return {std::nullopt, false};
  std::optional<Status> st = found->CarriedStatus();
  if (!st || st->ok()) return {std::nullopt, false};
  Status copy(st->space(), st->code(), err.Message());
  copy.SetCanonicalCode(st->cached_canonical_code());
  if (st->message_set()) copy.set_message_set(std::make_unique<proto2::bridge::MessageSet>(*st->message_set()));
  return {std::move(copy), true};
}

std::optional<Status> Canonical(const core::Error& err) {
  if (!err) return std::nullopt;
  if (const flag::NumError* parse = NumberParseOf(err)) return Status(nullptr, NumberParseCode(*parse), "");
  if (auto [st, ok] = FromError(err); ok) return st->Canonical();
  return Status(nullptr, ConvertCode(err).value_or(kUnknown), err.Message());
}

Code ApproximateCanonicalCode(const core::Error& err) {
  if (!err) return kOk;
  for (core::Error e = err; e; e = e.Unwrap()) {
    if (const flag::NumError* parse = NumberParseOf(e)) return NumberParseCode(*parse);
    if (auto* canonical = dynamic_cast<const CanonicalError*>(e.rep())) return canonical->code();
    if (const StatusCarrier* carrier = CarrierOf(e)) {
      std::optional<Status> st = carrier->CarriedStatus();
      return st ? st->CanonicalCode() : kOk;
    }
    if (std::optional<Code> code = ConvertCode(e)) return *code;
  }
  return kUnknown;
}

bool ErrorIs(const core::Error& err, const core::Error& target) {
  const StatusCarrier* found = core::As<StatusCarrier>(err);
  auto* canonical = dynamic_cast<const CanonicalError*>(target.rep());
  if (found == nullptr || canonical == nullptr) return false;
  std::optional<Status> st = found->CarriedStatus();
  return (st ? st->CanonicalCode() : kOk) == canonical->code();
}

}  // namespace status
