// Entries for the platform's execution tracer, written in the task of a
// context. The program runs without a tracer: the slot does nothing until an
// embedding program (or a test) installs one.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/replaceable.h"

namespace rpc {

// Logs `message` under `category` in the task of `ctx`.
core::Replaceable<void(const core::Context& ctx, std::string_view category, std::string_view message)>&
execTraceLog();

}  // namespace rpc
