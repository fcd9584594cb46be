// Readers of the texts the defaults are built from: a job's data-protection
// attributes (environment or flag, in four encodings), the data-governance
// annotations inside the job's technical labels, and a parent's portability
// record. Each checks its text where it reads it and reports a failure as an
// error value.
#pragma once

#include <optional>
#include <source_location>
#include <string_view>

#include "core/result.h"

namespace pellar {
class DataProtectionAttributes;
}  // namespace pellar

namespace privacy::context {
class PrivacyContextPortability;
}  // namespace privacy::context

namespace privacy::data_governance::attributes {
class ProcessingDefaultsAnnotationsOverlay;
}  // namespace privacy::data_governance::attributes

namespace privacycontextdefaults {

// The key of the technical label that carries the job's annotations.
inline constexpr std::string_view kAnnotationsLabelKey = "data-governance.velmor.com/annotations";

// The environment variable of a parent's portability record.
inline constexpr char kPortabilityVariable[] = "PRIVACY_CONTEXT_PORTABILITY_FOR_PC_DEFAULTS";

// The text-format nesting limit for the attributes.
inline constexpr int kAttributesTextRecursionLimit = 10000;

// Tries, in order, each from an empty record: standard padded base64 of the
// binary form; the same after one leading "b" (with an ERROR record); the
// text format; the text's own bytes as the binary form (with an ERROR
// record). Both records name the line that called this (`caller`). None
// parses: "failed to parse DataProtectionAttributes".
core::Result<pellar::DataProtectionAttributes> parseDataProtectionAttributes(
    std::string_view text, const std::source_location& caller = std::source_location::current());

// Standard base64 of a tech.label.Labels record; the first label under
// kAnnotationsLabelKey with a non-empty text value, itself standard base64 of
// the overlay. No such label: nothing, and no error.
core::Result<std::optional<privacy::data_governance::attributes::ProcessingDefaultsAnnotationsOverlay>>
parseAnnotationsFromTechLabelEnv(std::string_view text);

// Standard base64 of the portability record's binary form; each failure is
// also written as an ERROR record naming the variable.
core::Result<privacy::context::PrivacyContextPortability> parsePrivacyContextPortability(std::string_view text);

}  // namespace privacycontextdefaults
