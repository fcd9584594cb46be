// The reason validation, step by step: each populated field's rule, its
// value's kind, the limits or the pattern, then the count of fields.
#include "security/data_access/reasons/reasons.h"

#include <re2/re2.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string_view>
#include <vector>

#include "core/format.h"
#include "net/proto2/bridge/message_set.h"
#include "security/credentials/proto/authenticator.pb.h"
#include "security/credentials/proto/justification.pb.h"
#include "security/data_access/reasons/reasons_internal.h"

namespace reasons {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

core::Result<const Validator*> getValidator(const FieldDescriptor* field) {
  const google::protobuf::FieldOptions& options = field->options();
  if (!options.HasExtension(security::credentials::reason_format_validator)) {
    // The text ends with the wrapped error's own, "proto: missing extension".
    return core::Wrap(core::Sprintf("field %q has no validator: proto: missing extension", field->name()),
                      protolegacyextension::ErrMissing());
  }
  return &options.GetExtension(security::credentials::reason_format_validator);
}

core::Error validateInt(int64_t value, const Validator& validator) {
  if (!validator.regex().empty()) return core::New("unexpected `regex` for int reason");
  if (validator.has_min_value() && value < validator.min_value().value()) {
    return core::Errorf("value %d < lower limit %d", value, validator.min_value().value());
  }
  if (validator.has_max_value() && value > validator.max_value().value()) {
    return core::Errorf("value %d > upper limit %d", value, validator.max_value().value());
  }
  return {};
}

// The pattern of the free-text reasons: any text at all. Their values are
// proto2 strings and may hold any bytes, which RE2 (matching UTF-8) would
// refuse, so a value under this pattern passes without a match.
constexpr std::string_view kAnyText = "^[\\s\\S]*$";

core::Error validateString(const std::string& value, const Validator& validator) {
  if (validator.has_min_value()) return core::New("unexpected `min_value` for string reason");
  if (validator.has_max_value()) return core::New("unexpected `max_value` for string reason");
  if (validator.regex().empty()) return core::New("empty regex for string field");
  if (validator.regex() == kAnyText) return {};
  // RE2 would otherwise write a compile error to standard error itself; the
  // error is returned instead. Syntax and matching stay the defaults.
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(validator.regex(), options);
  if (!re.ok()) return core::Errorf("regex %q didn't compile: %v", validator.regex(), re.error());
  if (!RE2::PartialMatch(value, re)) return core::Errorf("value %q does not match regex %q", value, validator.regex());
  return {};
}

core::Error validateReason(const Message& reason, const FieldDescriptor* field, const Validator& validator) {
  const google::protobuf::Reflection* reflection = reason.GetReflection();
  switch (field->type()) {
    case FieldDescriptor::TYPE_INT64:
      return validateInt(reflection->GetInt64(reason, field), validator);
    case FieldDescriptor::TYPE_INT32:
      return validateInt(static_cast<int64_t>(reflection->GetInt32(reason, field)), validator);
    case FieldDescriptor::TYPE_STRING:
      return validateString(reflection->GetString(reason, field), validator);
    default:
      return core::Errorf("cannot validate access for field %s of type %s(%d)", field->name(),
                          FieldDescriptor::TypeName(field->type()), static_cast<int>(field->type()));
  }
}

namespace {

std::vector<const FieldDescriptor*> populatedFields(const Message* reason) {
  std::vector<const FieldDescriptor*> fields;
  if (reason != nullptr) reason->GetReflection()->ListFields(*reason, &fields);
  return fields;
}

}  // namespace

core::Error detectFormatViolation(const Message* reason) {
  for (const FieldDescriptor* field : populatedFields(reason)) {
    core::Result<const Validator*> validator = getValidator(field);
    if (!validator.ok()) return validator.error();
    if (core::Error err = validateReason(*reason, field, **validator)) return err;
  }
  const size_t count = populatedFields(reason).size();
  if (count == 1) return {};
  return core::Errorf("DataAccessReason has %d reasons (expected 1) for %v", count,
                      reason != nullptr ? reason->ShortDebugString() : std::string("<nil>"));
}

core::Error DetectFormatViolation(const security::credentials::DataAccessReason* reason) {
  return detectFormatViolation(reason);
}

}  // namespace reasons
