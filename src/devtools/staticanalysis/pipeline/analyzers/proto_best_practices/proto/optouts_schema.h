// Registration of the opt-outs of the schema best-practice checks (proto_best_practices).
#pragma once

namespace proto_best_practices {

// Registers optouts.proto.
void InitOptoutsSchema();

}  // namespace proto_best_practices
