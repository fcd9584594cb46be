// Registration of the boundary proxy's field option schema
// (package boundary_proxy.proto_modifier).
#pragma once

namespace boundary_proxy::proto_modifier {

// Registers boundary_proxy.proto: AlterationOptions and `alteration`.
void InitBoundaryProxySchema();

}  // namespace boundary_proxy::proto_modifier
