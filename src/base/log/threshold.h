// The standard-error threshold of the process log (flag stderrthreshold and
// VELMOR_STDERRTHRESHOLD): records at or above it go to standard error.
#pragma once

#include <string>
#include <string_view>

#include "base/log/severity.h"
#include "core/result.h"

namespace logging {

// A severity name in any case, or a decimal number 0 to 3.
core::Result<Severity> ParseThreshold(std::string_view text);
core::Error SetStderrThreshold(std::string_view text);
void SetStderrThreshold(Severity s);
Severity StderrThreshold();
// The threshold's number ("2" for ERROR).
std::string StderrThresholdText();

}  // namespace logging
