// Registration of the equivalence annotations (proto_equiv field options).
#pragma once

namespace proto_equiv {

// Registers proto/annotation.proto.
void InitAnnotationSchema();

}  // namespace proto_equiv
