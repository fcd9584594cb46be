// Registration of the fitness-tracker consents (pattributes).
#pragma once

namespace pattributes {

// Registers pulmet_consent.proto, which imports nothing.
void InitPulmetConsentSchema();

}  // namespace pattributes
