// Registration of the JavaScript enum options (protobuf.contrib.j2cl.options).
#pragma once

namespace protobuf::contrib::j2cl::options {

// Registers js_enum.proto.
void InitJsEnumSchema();

}  // namespace protobuf::contrib::j2cl::options
