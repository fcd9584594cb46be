// The RPC space's code table and the legacy status texts.
#include "net/rpc/rpcstatus/code_table.h"

#include <iterator>

#include "core/format.h"

namespace rpcstatus {
namespace {

// Keeps the facts of each RPC code in one constant table indexed by the code's number, and the
// texts of the older legacy scheme in a second one. Lookups by code go through RowOf, which does
// the range check and answers null for a number without a row; each caller then picks its own
// fallback, such as an empty text, UNKNOWN or false. Printing either type shares one helper that
// chooses between number and text by the format verb. There is no mutable state and no order of
// calls to keep.
struct CodeRow {
  std::string_view text;
  // CodeCanonical turns this 0 into UNKNOWN, so a caller does not get OK as the canonical code of
  // an RPC status.
  status::Code canonical;  // 0: never carried
  bool persistent;
  bool localized;
  // The number of a Legacy value; CodeLegacy wraps it on the way out.
  int32_t legacy;
};

// A row's position is its code: row 13 is "no such method", the value of NoSuchMethodClient. A row
// added or moved in the middle would shift every code after it, so new codes go at the end.
constexpr CodeRow kCodes[] = {
    {"OK", 0, false, false, 0},
    {"ERROR", status::kUnknown, true, false, 4},
    {"CLIENT_ERROR", status::kInternal, true, false, 3},
    {"SERVER_ERROR", status::kInternal, false, true, 4},
    {"DEADLINE_EXCEEDED", status::kDeadlineExceeded, true, false, 2},
    {"UNREACHABLE", status::kUnavailable, false, true, 5},
    {"CANCELLED", status::kCancelled, true, false, 7},
    {"STREAM_BROKEN", status::kUnavailable, false, true, 8},
    {"SERVER_ERROR (RateACLLimited)", status::kResourceExhausted, false, true, 4},
    {"SERVER_ERROR (RateACLRejected)", status::kResourceExhausted, true, true, 4},
    {"SERVER_ERROR (EarlyRejectedError)", status::kResourceExhausted, false, true, 4},
    {"CLIENT_ERROR (duplicate request)", status::kInvalidArgument, true, false, 3},
    {"CLIENT_ERROR (incomplete request)", status::kInvalidArgument, true, false, 3},
    {"CLIENT_ERROR (no such method)", status::kUnimplemented, true, true, 3},
    {"SERVER_DEADLINE_EXCEEDED", status::kDeadlineExceeded, true, false, 2},
    {"CLIENT_ERROR (insufficient security)", status::kPermissionDenied, true, true, 3},
    {"CREDS_POLICY_REJECTED_ERROR", status::kPermissionDenied, true, false, 3},
    {"FLOW_CONTROL_DENY_RETRYABLE", status::kUnavailable, false, true, 3},
    {"FLOW_CONTROL_DENY_NONRETRYABLE", status::kFailedPrecondition, true, false, 3},
    {"CLIENT_ERROR (dependency blocked)", status::kPermissionDenied, true, false, 3},
    {"SERVER ERROR (LabelACLRejected)", status::kPermissionDenied, true, false, 4},
    {"CLIENT ERROR (rillet delegation token is invalid)", status::kPermissionDenied, true, false, 3},
    {"CLIENT ERROR (payload size > INT_MAX)", status::kInvalidArgument, true, false, 3},
    {"SERVER ERROR (payload size > INT_MAX)", status::kInvalidArgument, true, false, 4},
    {"CLIENT ERROR (payload size > requested max limit)", status::kFailedPrecondition, true, false, 3},
    {"PER_RPC_AUTH_CLIENT_ERROR", status::kFailedPrecondition, true, false, 3},
    {"PER_RPC_AUTH_SERVER_ERROR", status::kFailedPrecondition, true, false, 4},
    {"RPC_RESTRICTIONS_VIOLATION", status::kPermissionDenied, true, false, 4},
    // The legacy scheme predates this code: it travels as an application error.
    {"RPC_ATTEMPTS_EXHAUSTED_FOR_RETRIES", status::kInternal, true, false, 6},
};
// RowOf checks against numStatusCodes, not the array's size, so the two must agree or a valid code
// could index past the end. This catches a missing row, not two rows swapped.
static_assert(std::size(kCodes) == numStatusCodes);

// Index 1 (LegacyActive) has no text.
constexpr std::string_view kLegacyTexts[] = {
    "OK", "", "DEADLINE_EXCEEDED", "CLIENT_ERROR", "SERVER_ERROR", "UNREACHABLE", "APP_ERROR", "CANCELLED",
    "STREAM_BROKEN",
};

// Code converts to status::Code, so both types can be passed. Negative values need their own test
// because the number is used as an index: -1 and 29 both give null, 28 gives the last row.
const CodeRow* RowOf(status::Code code) {
  if (code < 0 || code >= numStatusCodes) return nullptr;
  return &kCodes[code];
}

// Integer verbs print the number, every other verb the text.
void FormatNumberOrText(std::string& out, const core::FormatSpec& spec, int64_t number, const std::string& text) {
  switch (spec.verb) {
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
    case 'c':
      // With code 5, "%d" comes here and prints 5, while "%v" takes the default branch and prints
      // UNREACHABLE.
      core::FormatArg(number).Append(out, spec);
      return;
    default:
      core::FormatArg(text).Append(out, spec);
  }
}

}  // namespace

std::string Code::String() const {
  const CodeRow* row = RowOf(value_);
  // The number stays visible for a code without a row: 29 gives "unknown status 29".
  if (row == nullptr || row->text.empty()) return "unknown status " + std::to_string(value_);
  return std::string(row->text);
}

void Code::Format(std::string& out, const core::FormatSpec& spec) const {
  FormatNumberOrText(out, spec, value_, String());
}

std::string Legacy::String() const {
  // The range tests must come before the lookup, which would otherwise read outside the array.
  // Value 1 is in range but has an empty text, so it prints as a number, like 9 or -1.
  if (value_ < 0 || value_ >= static_cast<int32_t>(std::size(kLegacyTexts)) || kLegacyTexts[value_].empty()) {
    return "unknown legacy status " + std::to_string(value_);
  }
  return std::string(kLegacyTexts[value_]);
}

void Legacy::Format(std::string& out, const core::FormatSpec& spec) const {
  FormatNumberOrText(out, spec, value_, String());
}

std::string_view CodeText(Code code) {
  const CodeRow* row = RowOf(code);
  return row == nullptr ? std::string_view() : row->text;
}

status::Code CodeCanonical(Code code) {
  const CodeRow* row = RowOf(code);
  // The condition is the whole "or" expression: a missing row and a canonical code of 0 both give
  // UNKNOWN.
  return row == nullptr || row->canonical == 0 ? status::kUnknown : row->canonical;
}

bool CodePersistent(Code code) {
  const CodeRow* row = RowOf(code);
  return row != nullptr && row->persistent;
}

bool CodeLocalized(Code code) {
  const CodeRow* row = RowOf(code);
  return row != nullptr && row->localized;
}

Legacy CodeLegacy(Code code) {
  const CodeRow* row = RowOf(code);
  // Code 28 gives the same answer through its row, whose legacy number is 6.
  return row == nullptr ? LegacyApplicationError : Legacy(row->legacy);
}

}  // namespace rpcstatus
