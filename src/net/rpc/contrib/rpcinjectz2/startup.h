// The fault-injection flags, ENABLE_RPCINJECTZ and the start-up hook that
// fixes the switches and loads the rules given inline or in a file.
#pragma once

#include <string_view>

#include "core/result.h"

namespace rpcinjectz2 {
class Rule;
}

namespace rpcinjectz2::manager {

// Static initialisation, before the manager is set up: the subsystem and
// fake-response flags (bound to Enabled and EnableFakeResponses) and the
// three rule flags.
void declareStartupFlags();
// Static initialisation, after the manager is set up: reads ENABLE_RPCINJECTZ
// (a value that is not a boolean ends the process), declares
// --enable_rpcinjectz with it as the default, and registers velmorInit.
void declareShortcutFlag();

// Exactly one schema rule in text format, through the process's parse entry;
// "Invalid proto: %v" with the parser's error.
core::Result<rpcinjectz2::Rule> readRule(std::string_view text);
// Parses, converts and inserts one rule; failures to parse or convert are
// logged at ERROR, a refusal by the manager is not reported.
void readAndInsertRule(std::string_view text);

// The start-up hook: the shortcut flag, the switches, the inline rule, then
// the rule file.
void velmorInit();

}  // namespace rpcinjectz2::manager
