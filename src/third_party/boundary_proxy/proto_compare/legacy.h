// The legacy operations of the comparison annotations' types: the file's
// descriptor compressed with gzip with each type's place in it, and reading an
// enum value from one JSON value.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "third_party/boundary_proxy/proto_compare/annotation.pb.h"

namespace proto_compare {

// What the legacy descriptor accessor of a type returns.
struct LegacyDescriptor {
  // annotation.proto's serialized descriptor, as the generated code registers
  // it, compressed with gzip. Made once, on the first call of any accessor
  // from any thread; every call for every type returns this same buffer.
  std::string_view gzipped_file;
  // The type's place in the file: its index among the top-level messages or
  // enums, or its message's index followed by its index in that message.
  std::vector<int> path;
};

// The accessor of `T`: one of ComparisonOptions, RedactionOptions,
// FieldDisposition, ExcludeReason, FileUseCase, NorvakType,
// ComparisonOptions::RepeatedFieldOptions, ComparisonOptions::DataHandlingPolicy
// and RedactionOptions::TimestampPrecision (no other type links).
template <typename T>
LegacyDescriptor LegacyDescriptorOf();

// Reads one JSON value into `*value`: a quoted declared value name (exact
// case, escapes decoded), a signed 32-bit number written without fraction or
// exponent (stored whether declared or not), or null (0). On failure `*value`
// keeps its value and the error is "proto: invalid value for enum <type>:
// <name>" or "proto: invalid input for enum <type>: <input>".
core::Error UnmarshalJSON(std::string_view json, FieldDisposition* value);
core::Error UnmarshalJSON(std::string_view json, ExcludeReason* value);
core::Error UnmarshalJSON(std::string_view json, FileUseCase* value);
core::Error UnmarshalJSON(std::string_view json, NorvakType* value);
core::Error UnmarshalJSON(std::string_view json, ComparisonOptions::RepeatedFieldOptions* value);
core::Error UnmarshalJSON(std::string_view json, ComparisonOptions::DataHandlingPolicy* value);
core::Error UnmarshalJSON(std::string_view json, RedactionOptions::TimestampPrecision* value);

}  // namespace proto_compare
