// The steps of the justification builder, on any record through reflection,
// so that a test schema can reach field kinds DataAccessReason does not have.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace policybreakglassutil {

// The field's reason_slash_prefixes option values; empty when absent.
std::vector<std::string> getPrefixes(const google::protobuf::FieldDescriptor* field);

// True for the free-text reason fields, whose text is never copied.
bool isUnstructedBreakglassReason(std::string_view fieldName);

// The justification of one (already validated) reason: its set fields in
// declaration order, each formatted by its kind. An unsupported kind is
// logged at ERROR at `caller` (CreateValidatedJustifications passes its own
// caller) and returned as the error.
core::Result<std::string> formatDataAccessReason(const google::protobuf::Message& reason,
                                                 const std::source_location& caller = std::source_location::current());

}  // namespace policybreakglassutil
