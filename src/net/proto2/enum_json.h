// The legacy JSON reader of generated enum types: one JSON value, a declared
// value name in quotes or a 32-bit number, into an enum variable.
#pragma once

#include <cstdint>
#include <string_view>

#include <google/protobuf/descriptor.h>

#include "core/error.h"

namespace proto2 {

// Decodes `json` into `*value`. A quoted text must be a declared name of
// `type` (exact case); a number is stored without checking that `type`
// declares it; null stores 0. On failure `*value` keeps its previous value and
// the error is "proto: invalid value for enum <type>: <name>" or
// "proto: invalid input for enum <type>: <json>".
core::Error UnmarshalEnumJSON(const google::protobuf::EnumDescriptor& type, std::string_view json,
                              int32_t* value);

}  // namespace proto2
