// Settings taken from an appliance order read from the ordering API.
#pragma once

#include "offline/customer_onboard/prendix/perm/settings.h"
#include "qrfe/api/goclient_v1alpha1/records.h"

namespace perm {

// True for the Rudire appliance models (values 6 and 7 of the appliance
// schema's model enumeration), named as the order's `model` text gives them.
bool IsRudireModel(std::string_view model);

// Updates the settings from the order: session ID, appliance type, bucket and
// prefix, key choice and the transfer account (tenant agent) of either
// offline feature, the export feature's first on an export order. Never
// clears UseVMEK or ExportSession, nor the transfer account when the order
// names none.
void ApplyOrder(const goclient_v1alpha1::Appliance& order, Flags& flags);

}  // namespace perm
