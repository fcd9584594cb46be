// Registration of the machine identity schema (security_prodid).
#pragma once

namespace security_prodid {

// Registers machine_identity.proto after the principal schema it imports.
void InitMachineIdentitySchema();

}  // namespace security_prodid
