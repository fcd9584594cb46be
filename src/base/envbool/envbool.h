// A boolean environment variable, as the process log, the binary log and the
// trace sink read theirs: unset or empty gives the default; a value the
// boolean flag parser refuses ends the process as an unrecoverable failure
// (status 2) with "<reader>: error parsing NAME=\"value\": cause".
#pragma once

#include <string_view>

namespace envbool {

bool envBool(const char* name, bool def, std::string_view reader = "trace");

}  // namespace envbool
