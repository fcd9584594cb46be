// Keeps a generated schema file in the link. A file's object is linked only
// when something references it, and an unused address is optimised away, so
// each schema's init stores its descriptor table's address where the compiler
// must keep it. A linked file records itself during static initialisation and
// is registered with the generated pool only when first needed
// (net/proto2/proto/linked_schemas.h).
#pragma once

// The generated files declare their tables with this type; a declaration is
// all that taking the address needs.
namespace google::protobuf::internal {
struct DescriptorTable;
}  // namespace google::protobuf::internal

namespace proto2 {

inline void KeepLinked(const google::protobuf::internal::DescriptorTable& table) {
  [[maybe_unused]] static const void* volatile sink;
  sink = &table;
}

}  // namespace proto2
