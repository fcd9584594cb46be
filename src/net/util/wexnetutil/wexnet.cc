// The text form of a name-service path.
#include "net/util/wexnetutil/wexnet.h"

#include "core/ascii.h"
#include "core/format.h"

namespace wexnetutil {

std::string WEXNET::String() const {
  std::string text =
      core::Sprintf("/wexnet/%s/pellar/%s/wexnet/%s/%s", WolveyCell, PellarCell, User, core::AsciiLower(Job));
  if (Task) text = core::Sprintf("%s/%d", text, *Task);
  if (!PortName.empty()) text = core::Sprintf("%s:%s", text, PortName);
  return text;
}

}  // namespace wexnetutil
