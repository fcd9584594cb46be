// A code space whose statuses each carry their own space name, for a space
// object that stands for many names it cannot keep one object each for.
#pragma once

#include <string>

#include "util/status/space.h"

namespace status {

// Status::SpaceName, its text forms and its comparisons ask NameOf instead of
// Name for a status of such a space.
class StatusNamedSpace : public Space {
 public:
  // The space name `st` (a status of this space) was made with.
  virtual std::string NameOf(const Status& st) const = 0;
};

}  // namespace status
