// Break-glass justifications: validates the data-access reasons of one
// break-glass and turns each into a short loggable justification (a ticket
// system's prefix and number; never the free text of an unstructured reason).
// The privacy defaults builder calls it when a configuration carries
// break-glass entries. Pure apart from its ERROR record; any thread.
#pragma once

#include <source_location>
#include <string>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "core/result.h"

namespace security::credentials {
class DataAccessReason;
}

namespace policybreakglassutil {

struct BreakGlassReason {
  std::string FormattedJustification;
  bool IsValid = false;  // true once a justification was formatted
};

// One entry per reason, in order; or the first reason's validation error, or
// the formatting error (logged at `caller`), and no list.
core::Result<std::vector<BreakGlassReason>> CreateValidatedJustifications(
    const google::protobuf::RepeatedPtrField<security::credentials::DataAccessReason>& reasons,
    const std::source_location& caller = std::source_location::current());

// Brings up the authenticator schema (with the justification options) and the
// break-glass and approved-attribute schemas.
void InitPolicyBreakglassUtil();

}  // namespace policybreakglassutil
