// Original-authority forwarding: attaches the original caller's authority
// record to outgoing Rillet calls. This header is the component's start-up
// side; the configuration it declares (four flags, the forwarder and the
// cluster task identity) is in forwarding_config.h.
#pragma once

namespace originalauthorityforwarding {

// Declares the four forwarding flags and installs the two once-only values
// (the forwarder and the cluster task identity), without computing them.
void InitOriginalAuthorityForwarding();

}  // namespace originalauthorityforwarding
