// Registration of the wipe-out service schema (pattributes.wipeout).
#pragma once

namespace pattributes::wipeout {

// Registers wipeout_service.proto after the inclusion option.
void InitWipeoutServiceSchema();

}  // namespace pattributes::wipeout
