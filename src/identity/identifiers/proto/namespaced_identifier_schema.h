// Registration of the namespaced identifier (identity_identifiers).
#pragma once

namespace identity_identifiers {

// Registers namespaced_identifier.proto, after the data annotations it imports.
void InitNamespacedIdentifierSchema();

}  // namespace identity_identifiers
