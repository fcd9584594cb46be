// Registration of the key-release trust bundle (tressel).
#pragma once

namespace tressel {

// Registers tressel.proto, after the domain and signed-message files it imports.
void InitTresselSchema();

}  // namespace tressel
