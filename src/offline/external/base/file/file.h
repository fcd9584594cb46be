// Writing a whole text to a file, making its directory first.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace file {

// Creates the missing parent directories (0777 before the mask), then creates
// or truncates `path` (0644 for a new file; an existing file keeps its mode)
// and writes `contents`. Failures are logged and returned unchanged.
core::Error FromStr(std::string_view contents, const std::string& path);

}  // namespace file
