// Detached contexts: a context without the parent's deadline and cancellation
// that carries over only the values whose keys registered a preserver.
#pragma once

#include <any>
#include <functional>
#include <utility>

#include "core/context.h"

namespace detach {

// Given the parent's value under its key: the value for the detached context
// and an optional clean-up run when the detached context is released.
using PreserveFunc = std::function<std::pair<std::any, std::function<void()>>(const std::any&)>;

// Registers during static initialisation; after the first FromContext it is
// an unrecoverable failure.
void RegisterPreserveFunc(const core::ContextKeyBase& key, PreserveFunc fn);

// A detached context and the clean-up that releases what the preservers made.
std::pair<core::Context, std::function<void()>> FromContext(const core::Context& parent);

}  // namespace detach
