// The atomically read integer flag value.
#include "base/flag/number_parse.h"
#include "net/rpc/atomicflag/atomicflag.h"

namespace atomicflag {

core::Error int64Value::Set(std::string_view text) {
  const flag::Parsed<int64_t> parsed = flag::ParseInt(text);
  v_.exchange(parsed.value);
  return parsed.error;
}

std::string int64Value::String() const { return std::to_string(v_.load()); }

}  // namespace atomicflag
