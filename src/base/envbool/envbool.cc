// Reading a boolean environment variable.
#include "base/envbool/envbool.h"

#include <string>

#include "base/flag/number_parse.h"
#include "base/hooks/process_exit.h"
#include "core/env.h"
#include "core/format.h"

namespace envbool {

// Looks the variable up and parses its text as a flag boolean. The empty check comes first because
// the parser refuses empty text, which would end the process.
bool envBool(const char* name, bool def, std::string_view reader) {
  const std::string value = core::Getenv(name);
  if (value.empty()) return def;
  const flag::Parsed<bool> b = flag::ParseBool(value);
  if (b.error) hooks::Panic(core::Sprintf("%s: error parsing %s=%q: %v", reader, name, value, b.error));
  return b.value;
}

}  // namespace envbool
