// The legacy descriptor accessors and JSON enum readers of the comparison
// annotations' types.
#include "third_party/boundary_proxy/proto_compare/legacy.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include <google/protobuf/generated_enum_reflection.h>

#include "net/proto2/compressed_descriptor.h"
#include "net/proto2/enum_json.h"
#include "third_party/boundary_proxy/proto_compare/annotation_schema.h"

namespace proto_compare {
namespace {

// The serialized descriptor embedded in the generated code, compressed on the
// first call; a function-local static, so concurrent first callers wait for
// the one that compresses.
std::string_view GzippedFile() {
  // The static string lives until the program exits, so the views handed out stay valid after the
  // call returns.
  static const std::string gzipped = proto2::Gzip(std::string_view(
      descriptor_table_third_5fparty_2fboundary_5fproxy_2fproto_5fcompare_2fannotation_2eproto.descriptor,
      descriptor_table_third_5fparty_2fboundary_5fproxy_2fproto_5fcompare_2fannotation_2eproto.size));
  return gzipped;
}

template <typename E>
core::Error ReadEnum(std::string_view json, E* value) {
  // Decoding goes through a local copy that is written back only on success, which is how a failed
  // read leaves the caller's value untouched.
  int32_t number = static_cast<int32_t>(*value);
  core::Error err = proto2::UnmarshalEnumJSON(*google::protobuf::GetEnumDescriptor<E>(), json, &number);
  if (err.ok()) *value = static_cast<E>(number);
  return err;
}

}  // namespace

template <typename T>
LegacyDescriptor LegacyDescriptorOf() {
  // Runs on each accessor call, so callers need not register the schema themselves first.
  InitAnnotationSchema();
  std::vector<int> path;
  // Generated enums have no descriptor() member, so their descriptor comes from GetEnumDescriptor.
  // TimestampPrecision, for instance, gives {1, 0}: first enum inside the second message.
  if constexpr (std::is_enum_v<T>) {
    path = proto2::IndexPath(*google::protobuf::GetEnumDescriptor<T>());
  } else {
    path = proto2::IndexPath(*T::descriptor());
  }
  return {GzippedFile(), std::move(path)};
}

// The template's body is in this source file, so other files can link only against the
// instantiations listed here. A further type needs its own line.
template LegacyDescriptor LegacyDescriptorOf<ComparisonOptions>();
template LegacyDescriptor LegacyDescriptorOf<RedactionOptions>();
template LegacyDescriptor LegacyDescriptorOf<FieldDisposition>();
template LegacyDescriptor LegacyDescriptorOf<ExcludeReason>();
template LegacyDescriptor LegacyDescriptorOf<FileUseCase>();
template LegacyDescriptor LegacyDescriptorOf<NorvakType>();
template LegacyDescriptor LegacyDescriptorOf<ComparisonOptions::RepeatedFieldOptions>();
template LegacyDescriptor LegacyDescriptorOf<ComparisonOptions::DataHandlingPolicy>();
template LegacyDescriptor LegacyDescriptorOf<RedactionOptions::TimestampPrecision>();

// The pointer type selects the overload, and ReadEnum deduces its enum from it, so each reader
// accepts the names of its own enum only.
core::Error UnmarshalJSON(std::string_view json, FieldDisposition* value) { return ReadEnum(json, value); }
core::Error UnmarshalJSON(std::string_view json, ExcludeReason* value) { return ReadEnum(json, value); }
core::Error UnmarshalJSON(std::string_view json, FileUseCase* value) { return ReadEnum(json, value); }
core::Error UnmarshalJSON(std::string_view json, NorvakType* value) { return ReadEnum(json, value); }
core::Error UnmarshalJSON(std::string_view json, ComparisonOptions::RepeatedFieldOptions* value) {
  return ReadEnum(json, value);
}
core::Error UnmarshalJSON(std::string_view json, ComparisonOptions::DataHandlingPolicy* value) {
  return ReadEnum(json, value);
}
core::Error UnmarshalJSON(std::string_view json, RedactionOptions::TimestampPrecision* value) {
  return ReadEnum(json, value);
}

}  // namespace proto_compare
