// Verbosity settings of the process log: the global level (flag v) and
// per-file patterns (flag vmodule) with a per-call-site cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "core/error.h"

namespace logging {

using Level = int32_t;

// Whether verbosity `level` is enabled for the code at `where`. With no
// vmodule pattern this is two atomic loads and a comparison.
bool VerbosityEnabled(const std::source_location& where, Level level);

// The same for code whose location is unknown: v ≥ level when no vmodule
// pattern is set, false otherwise.
bool VerbosityEnabledAtUnknownSite(Level level);

// Flag v: a signed decimal level; setting it drops the call-site cache.
core::Error SetVerbosity(std::string_view text);
Level Verbosity();
std::string VerbosityText();

// Flag vmodule: "pattern=N" pieces separated by ","; on error the previous
// patterns stay. The text form joins the patterns as "%s=%d" with ",".
core::Error SetModulePatterns(std::string_view text);
std::string ModulePatternsText();

// Glob of vmodule: "*" any run of bytes (also "/"), "?" one byte, all else itself.
bool GlobMatch(std::string_view pattern, std::string_view subject);

// The path a vmodule pattern with "/" is matched against: "velmor3/", the
// source path below the source root, without its extension.
std::string ModuleFullPath(std::string_view file);

}  // namespace logging
