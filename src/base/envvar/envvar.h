// Booleans from the process environment, read the way the fault-injection
// switch reads ENABLE_RPCINJECTZ: the first entry of the name decides, and an
// empty or unreadable value is an error (unlike base/envbool).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/replaceable.h"
#include "core/result.h"

namespace envvar {

// The value of variable `name` lower-cased and read as "1", "t", "true", "0",
// "f" or "false"; `absent` when no entry has the name. Entries without "="
// are skipped; only the first entry of the name counts.
core::Result<bool> BoolFromEnv(std::string_view name, bool absent);

// The process environment as "NAME=value" entries, in order.
core::Replaceable<std::vector<std::string>()>& EnvironOp();

}  // namespace envvar
