// Reading a boolean environment variable.
#include "base/envbool/envbool.h"

#include <cstdlib>
#include <string>

#include "base/flag/number_parse.h"
#include "base/hooks/process_exit.h"
#include "core/format.h"

namespace envbool {

bool envBool(const char* name, bool def) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return def;
  const std::string value(raw);
  const flag::Parsed<bool> b = flag::ParseBool(value);
  if (b.error) hooks::Panic(core::Sprintf("trace: error parsing %s=%q: %v", name, value, b.error));
  return b.value;
}

}  // namespace envbool
