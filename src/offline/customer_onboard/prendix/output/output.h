// The summary the customer sends back to the appliance team.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "offline/customer_onboard/prendix/perm/settings.h"

namespace output {

// The Rudire text for a Rudire appliance, the Rezeza text for every other type.
core::Result<std::string> FormatOutput(const perm::Flags& flags, const perm::Resources& res,
                                       std::string_view project_id);

}  // namespace output
