// The "/rateaclz" page: the rate access-list configuration. Only the built-in
// renderer is part of this program; it says that rate checks are off.
#pragma once

#include "base/help/handler_table.h"
#include "core/replaceable.h"

namespace aclreg {

// The renderer in force; the built-in one writes a fixed page whatever the
// request. Replaced during static initialisation, or by tests.
core::Replaceable<void(help::Response&, const help::Request&)>& RenderRateACLZ();

// The page's handler: the renderer in force.
void RateACLZ(help::Response& response, const help::Request& request);

}  // namespace aclreg
