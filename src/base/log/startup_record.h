// The start-up hook of the process log: answers the version switch, or writes
// the opening INFO records (process ID, working directory, time zone, build
// summary, command line).
#pragma once

#include <string>
#include <vector>

namespace logging {

// Runs the hook for the command line `args` (argument 0 first).
void RunStartupRecord(const std::vector<std::string>& args);

// "CET (currently UTC +01:00)" for the current local time.
std::string TimeZoneText();

}  // namespace logging
