// The cloud APIs an appliance needs, and enabling them.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "offline/customer_onboard/prendix/perm/client.h"

namespace perm {

// Full API identifiers ("pubsub.<api domain>"), in request order.
const std::vector<std::string>& OnlineAPIs();
const std::vector<std::string>& CorvaneAPIs();

// Enables each API in order; stops at the first failure.
core::Error EnableAPIs(const core::Context& ctx, const std::string& project, const std::vector<std::string>& apis,
                       const Client& client);

}  // namespace perm
