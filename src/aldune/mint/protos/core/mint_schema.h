// Registration of the minted credential wrapper (aldune_mint).
#pragma once

namespace aldune_mint {

// Registers mint.proto and its message-set extension, after the subordinate
// certificate and message-set files it imports.
void InitMintSchema();

}  // namespace aldune_mint
