// The first four bytes of a small file of the node agent, mapped read-only and
// shared: the node agent's later writes are seen without reopening the file,
// and reading the word is one aligned load and no system call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pellarletlib {

// Opens `path` read-only, maps its first four bytes and closes it. The opening,
// mapping and closing errors come back unchanged (the mapping is released when
// closing fails). A file shorter than four bytes is refused: a mapping past the
// end of a file faults on the first read. `what` names the file in that error.
// The mapping is never released.
core::Result<const uint32_t*> MapWord(const std::string& path, std::string_view what);

}  // namespace pellarletlib
