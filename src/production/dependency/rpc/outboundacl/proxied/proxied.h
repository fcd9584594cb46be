// The exemption from outbound dependency checks: the RPC client asks IsExempt
// before it applies its outbound checks to a call.
#pragma once

#include "core/context.h"

namespace proxied {

// The type of the exemption key. Its one value is made here, so a key of
// another type, even one with the same text, never reaches the value stored
// under it.
class clientKey final : public core::ContextKey<bool> {
 private:
  friend const clientKey& ExemptionKey();
  clientKey() : core::ContextKey<bool>("exempt_from_dependency_control_checks") {}
};

// The exemption key; the value stored under it is a boolean.
const clientKey& ExemptionKey();

// The boolean stored under the exemption key; false when there is none or the
// value is of another type.
bool IsExempt(const core::Context& ctx);

}  // namespace proxied
