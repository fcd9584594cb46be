// The atomically read text flag value.
#include "net/rpc/atomicflag/atomicflag.h"

namespace atomicflag {

// Reads copy the shared pointer under the holder's lock and the text outside it, so a concurrent
// Set cannot free the string being copied.
std::any stringValue::Get() const {
  std::shared_ptr<const std::string> held = v_.load();
  if (!held) return {};
  return *held;
}

core::Error stringValue::Set(std::string_view text) {
  v_.exchange(std::make_shared<const std::string>(text));
  return {};
}

std::string stringValue::String() const {
  std::shared_ptr<const std::string> held = v_.load();
  return held ? *held : std::string();
}

}  // namespace atomicflag
