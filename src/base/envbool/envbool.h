// A boolean environment variable, as the binary log and the trace sink read
// theirs: unset or empty gives the default; a value the boolean flag parser
// refuses ends the process as an unrecoverable failure (status 2).
#pragma once

namespace envbool {

bool envBool(const char* name, bool def);

}  // namespace envbool
