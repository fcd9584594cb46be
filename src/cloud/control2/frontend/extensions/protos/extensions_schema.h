// Registration of the control front end's extension schemas
// (cloud.control2.frontend.extensions.protos).
#pragma once

namespace cloud::control2::frontend::extensions::protos {

// Registers extension_registry.proto, then tenant_extension_config.proto.
void InitExtensionsSchemas();

}  // namespace cloud::control2::frontend::extensions::protos
