// Reading a boolean from the process environment.
#include "base/envvar/envvar.h"

#include "base/flag/number_parse.h"
#include "core/ascii.h"

// Searches a list of environment entries for a name and parses the text after it as a boolean. The
// list comes from a replaceable function, so a caller can supply entries of its own, duplicates
// included.
extern char** environ;

namespace envvar {

core::Replaceable<std::vector<std::string>()>& EnvironOp() {
  static auto* op = new core::Replaceable<std::vector<std::string>()>([] {
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
    return entries;
  });
  return *op;
}

core::Result<bool> BoolFromEnv(std::string_view name, bool absent) {
  for (const std::string& entry : EnvironOp()()) {
    // Only the first "=" splits: "X=false=x" has the value "false=x", which is refused.
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    if (std::string_view(entry).substr(0, eq) != name) continue;
    const flag::Parsed<bool> parsed = flag::ParseBool(core::AsciiLower(std::string_view(entry).substr(eq + 1)));
    if (parsed.error) return parsed.error;
    return parsed.value;
  }
  return absent;
}

}  // namespace envvar
