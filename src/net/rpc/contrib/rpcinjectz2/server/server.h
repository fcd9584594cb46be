// The server-side injection switch of fault injection.
#pragma once

#include <atomic>

namespace rpcinjectz2::server {

// Bound to --enable_rpcinjectz2_server_side_injection; a private false once
// the start-up hook finds the flag off.
std::atomic<const bool*>& enabled();

// Declares the flag, binds the switch and registers velmorInit (after the
// fault-injection component's own hook).
void InitServer();

// The start-up hook: a false flag turns the switch off for good.
void velmorInit();

}  // namespace rpcinjectz2::server
