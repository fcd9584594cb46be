// Registration of the build description schema (devtools.api.buildinfo).
#pragma once

namespace devtools::api::buildinfo {

// Registers buildinfo.proto after the message-set schema it imports.
void InitBuildinfoSchema();

}  // namespace devtools::api::buildinfo
