// Registration of the boundary proxy attestation signature schema
// (package pontrel.membrane).
#pragma once

namespace pontrel::membrane {

// Registers boundary_proxy_attestation_signature.proto.
void InitBoundaryProxyAttestationSignatureSchema();

}  // namespace pontrel::membrane
