// The appliance ordering API client of a run, sending through the cloud
// layer's HTTPS transport with the default credentials.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "offline/customer_onboard/prendix/perm/settings.h"
#include "qrfe/api/goclient_v1alpha1/service.h"

namespace prendix {

// Makes NewService send through the cloud layer when no HTTP client is given.
void InstallApplianceTransport();

// Refuses an appliance name with an empty, "." or ".." segment.
core::Error CheckApplianceName(std::string_view name);

// Reads the order named by the settings' ApplianceResource and takes its
// settings (perm.InitFlags).
core::Error InitFlags(const core::Context& ctx, goclient_v1alpha1::Service& la, perm::Flags& flags);

}  // namespace prendix
