// Registration of the secure wrapper's schemas (package security_narv_l2):
// one component per schema file.
#pragma once

namespace security_narv_l2 {

// narv2_crypto.proto: SecureWrapperCryptoOptions.
void InitNarv2CryptoSchema();
// narv2_multihop_integrity.proto, after the notarization wrapper, attestation
// signature and message set schemas it imports.
void InitNarv2MultihopIntegritySchema();

}  // namespace security_narv_l2
