// The steps of the reason validation, on any record through reflection, so
// that a test schema can reach kinds and shapes DataAccessReason cannot.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace security::credentials {
class DataAccessReasonFormatValidator;
}

namespace reasons {

using Validator = security::credentials::DataAccessReasonFormatValidator;

// DetectFormatViolation on any record; null is an absent record.
core::Error detectFormatViolation(const google::protobuf::Message* reason);
// The field's reason_format_validator option, or an error wrapping
// "proto: missing extension".
core::Result<const Validator*> getValidator(const google::protobuf::FieldDescriptor* field);
// Reads the field's value from `reason` and checks it by the field's kind.
core::Error validateReason(const google::protobuf::Message& reason, const google::protobuf::FieldDescriptor* field,
                           const Validator& validator);
core::Error validateInt(int64_t value, const Validator& validator);
core::Error validateString(const std::string& value, const Validator& validator);

}  // namespace reasons
