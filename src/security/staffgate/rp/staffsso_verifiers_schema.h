// Registration of the relying parties' verifier material (com.velmor.security.staffgate.rp).
#pragma once

namespace com::velmor::security::staffgate::rp {

// Registers staffsso_verifiers.proto.
void InitStaffssoVerifiersSchema();

}  // namespace com::velmor::security::staffgate::rp
