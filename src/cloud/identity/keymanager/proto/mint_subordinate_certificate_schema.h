// Registration of the subordinate signing certificate (cloud_identity).
#pragma once

namespace cloud_identity {

// Registers mint_subordinate_certificate.proto.
void InitMintSubordinateCertificateSchema();

}  // namespace cloud_identity
