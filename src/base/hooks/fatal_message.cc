// The default of the fatal-message hook.
#include "base/hooks/fatal_message.h"

#include "base/hooks/process_exit.h"

namespace hooks {

core::Replaceable<void(std::string_view text)>& FatalMessage() {
  static auto* hook = new core::Replaceable<void(std::string_view)>([](std::string_view text) { Panic(text); });
  return *hook;
}

}  // namespace hooks
