// The task-status hook; its default publishes nothing.
#include "base/hooks/taskstatus.h"

namespace taskstatus {

core::Replaceable<void(std::string_view)>& Hook() {
  static auto* hook = new core::Replaceable<void(std::string_view)>([](std::string_view) {});
  return *hook;
}

}  // namespace taskstatus
