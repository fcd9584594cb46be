// Registration of the retention identifiers (privacy.pfacts.kb.retention.Identifier).
#pragma once

namespace privacy::pfacts::kb::retention {

// Registers identifier.proto.
void InitIdentifierSchema();

}  // namespace privacy::pfacts::kb::retention
