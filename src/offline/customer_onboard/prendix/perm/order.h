// Settings taken from an appliance order read from the ordering API.
#pragma once

#include "offline/customer_onboard/prendix/perm/settings.h"
#include "qrfe/api/goclient_v1alpha1/records.h"

namespace perm {

// The names of the Rudire appliance models, as the order's `model` text gives
// them.
inline constexpr std::string_view kRudireModels[] = {"FA_STORAGE_7", "FA_GPU_T4"};

// Updates the settings from the order: session ID, appliance type, bucket and
// prefix, key choice and tenant agent. Never clears UseVMEK or ExportSession.
void ApplyOrder(const goclient_v1alpha1::Appliance& order, Flags& flags);

}  // namespace perm
