// Writing a whole text to a file, making its directory first; the file holds
// the old text or the new one, never a part.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace file {

// Creates the missing parent directories (0777 before the mask), then replaces
// `path` with `contents` whole: written to a temporary file in the same
// directory, flushed to disk and renamed over `path` (through a symbolic link,
// its target). A new file gets 0644 before the mask, an existing one keeps its
// permission. A directory or other non-regular file, and a file the process
// may not write, are refused. On any failure the temporary file is removed and
// the old file left as it was. Failures are logged and returned unchanged.
core::Error FromStr(std::string_view contents, const std::string& path);

}  // namespace file
