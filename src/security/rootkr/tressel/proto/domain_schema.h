// Registration of the key-release authority domain (tressel).
#pragma once

namespace tressel {

// Registers domain.proto.
void InitDomainSchema();

}  // namespace tressel
