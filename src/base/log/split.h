// Splitting of the comma-separated flag values of the process log.
#pragma once

#include <string_view>
#include <vector>

namespace logging {

// The pieces of `text` between `sep` characters, empty pieces skipped.
std::vector<std::string_view> SplitNonEmpty(std::string_view text, char sep);

}  // namespace logging
