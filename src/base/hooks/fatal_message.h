// The fatal-message hook of consistency checks: by default an unrecoverable
// failure carrying the text; the process log installs its FATAL record.
#pragma once

#include <string_view>

#include "core/format.h"
#include "core/replaceable.h"

namespace hooks {

core::Replaceable<void(std::string_view text)>& FatalMessage();

template <typename... Args>
void Fatalf(std::string_view format, const Args&... args) {
  FatalMessage()(core::Sprintf(format, args...));
}

}  // namespace hooks
