// For the cloud tests: the process's dial check, installed once (the dial hook
// can be set only once per process) and replaced by each test for its own
// scope, so a failing test never leaves it pointing at its dead locals.
#pragma once

#include <string_view>

#include "base/hooks/check_points.h"
#include "core/error.h"
#include "core/replaceable.h"

namespace cloud::testing {

using DialFn = core::Error(std::string_view, std::string_view);

inline core::Replaceable<DialFn>& TestDialCheck() {
  static auto* check = [] {
    auto* slot = new core::Replaceable<DialFn>([](std::string_view, std::string_view) { return core::Error(); });
    hooks::SetDialHook([slot](std::string_view network, std::string_view address) { return (*slot)(network, address); });
    return slot;
  }();
  return *check;
}

}  // namespace cloud::testing
