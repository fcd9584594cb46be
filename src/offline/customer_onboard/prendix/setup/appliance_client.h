// The appliance order of a run: its name checked, read through the appliance
// ordering API client, its settings taken.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "offline/customer_onboard/prendix/perm/settings.h"
#include "qrfe/api/goclient_v1alpha1/service.h"

namespace prendix {

// Reads the order named by the settings' ApplianceResource and takes its
// settings (perm.InitFlags).
core::Error InitFlags(const core::Context& ctx, goclient_v1alpha1::Service& la, perm::Flags& flags);

}  // namespace prendix
