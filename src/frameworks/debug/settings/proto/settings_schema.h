// Registration of the debug settings schemas (package
// frameworks.debug.settings.proto).
#pragma once

namespace frameworks::debug::settings::proto {

// Registers identity, debug_settings and debug_settings_extension, in that
// order, after the message set and the boundary-proxy option schema.
void InitDebugSettingsSchemas();

}  // namespace frameworks::debug::settings::proto
