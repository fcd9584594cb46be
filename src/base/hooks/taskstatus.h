// The process-wide task-status hook: the flag library hands it the text of a
// parse error just before the process ends with status 2. The default does
// nothing; the cluster task environment installs its status-file writer.
#pragma once

#include <string_view>

#include "core/replaceable.h"

namespace taskstatus {

core::Replaceable<void(std::string_view)>& Hook();
inline void Set(std::string_view status) { Hook()(status); }

}  // namespace taskstatus
