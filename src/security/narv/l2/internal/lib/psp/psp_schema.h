// Registration of the PSP traffic key schema (package security_narv_l2).
#pragma once

namespace security_narv_l2 {

// Registers psp.proto: PspTrafficKeyProto.
void InitPspSchema();

}  // namespace security_narv_l2
