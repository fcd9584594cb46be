// The atomically read boolean flag value.
#include "base/flag/number_parse.h"
#include "net/rpc/atomicflag/atomicflag.h"

namespace atomicflag {

core::Error boolValue::Set(std::string_view text) {
  const flag::Parsed<bool> parsed = flag::ParseBool(text);
  v_.exchange(parsed.value ? 1 : 0);
  return parsed.error;
}

}  // namespace atomicflag
