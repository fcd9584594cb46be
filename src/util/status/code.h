// Codes of status values and the names of the canonical codes (the values of
// util.error.Code): every code space maps its codes onto these.
#pragma once

#include <cstdint>
#include <string>

namespace status {

// A code within its space; 0 means OK in every space.
using Code = int64_t;

// The canonical codes.
inline constexpr Code kOk = 0;
inline constexpr Code kCancelled = 1;
inline constexpr Code kUnknown = 2;
inline constexpr Code kInvalidArgument = 3;
inline constexpr Code kDeadlineExceeded = 4;
inline constexpr Code kNotFound = 5;
inline constexpr Code kAlreadyExists = 6;
inline constexpr Code kPermissionDenied = 7;
inline constexpr Code kResourceExhausted = 8;
inline constexpr Code kFailedPrecondition = 9;
inline constexpr Code kAborted = 10;
inline constexpr Code kOutOfRange = 11;
inline constexpr Code kUnimplemented = 12;
inline constexpr Code kInternal = 13;
inline constexpr Code kUnavailable = 14;
inline constexpr Code kDataLoss = 15;
inline constexpr Code kUnauthenticated = 16;

// Whether the canonical enumeration names `code`. Only the low 32 bits count,
// taken as a signed 32-bit value (so 20, the reserved value, is named).
bool IsCanonicalCode(Code code);

// The enumeration's name of `code` ("NOT_FOUND"), or the decimal digits of its
// low 32 bits taken as a signed 32-bit value.
std::string CodeString(Code code);

// The low 32 bits of `code` as a signed 32-bit value (the wire width).
int32_t Low32(Code code);

}  // namespace status
