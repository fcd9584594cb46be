// For the tests of the data-governance attribute schemas: names and imports
// read from the registered descriptors.
#pragma once

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace privacy::data_governance::attributes::attributes_testing {

inline constexpr char kPackage[] = "privacy.data_governance.attributes.";
inline constexpr char kClassificationFile[] = "privacy/data_governance/attributes/proto/classification.proto";
inline constexpr char kInclusionFile[] = "velmor/api/inclusion.proto";
// The one API-inclusion scope of the attribute files.
inline constexpr char kAnnotationsScope[] = "proto_file:privacy/data_governance/attributes/proto/annotations.proto";

// The file's imports, in order.
inline std::vector<std::string> Imports(const google::protobuf::FileDescriptor* file) {
  std::vector<std::string> out;
  for (int i = 0; i < file->dependency_count(); ++i) out.push_back(file->dependency(i)->name());
  return out;
}

// `type` and every message nested in it, depth first, with the enums they
// declare.
inline void CollectTypes(const google::protobuf::Descriptor* type,
                         std::vector<const google::protobuf::Descriptor*>& messages,
                         std::vector<const google::protobuf::EnumDescriptor*>& enums) {
  messages.push_back(type);
  for (int i = 0; i < type->enum_type_count(); ++i) enums.push_back(type->enum_type(i));
  for (int i = 0; i < type->nested_type_count(); ++i) CollectTypes(type->nested_type(i), messages, enums);
}

// Descriptors found by their name below the package ("Medical.Sandbox",
// "Medical.Sandbox.prefix", "Medical.Sandbox.L70_PLUS_USER_DATA": values are
// named in their enum's scope); null when not registered.
inline const google::protobuf::Descriptor* Message(const std::string& name) {
  return google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(kPackage) + name);
}
inline const google::protobuf::EnumDescriptor* Enum(const std::string& name) {
  return google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(std::string(kPackage) + name);
}
inline const google::protobuf::FieldDescriptor* Field(const std::string& name) {
  return google::protobuf::DescriptorPool::generated_pool()->FindFieldByName(std::string(kPackage) + name);
}
inline const google::protobuf::EnumValueDescriptor* Value(const std::string& name) {
  return google::protobuf::DescriptorPool::generated_pool()->FindEnumValueByName(std::string(kPackage) + name);
}

// The field names of `type` in declaration order.
inline std::vector<std::string> FieldNames(const google::protobuf::Descriptor* type) {
  std::vector<std::string> out;
  for (int i = 0; i < type->field_count(); ++i) out.push_back(type->field(i)->name());
  return out;
}

// A repeated number field's values.
template <typename List>
std::vector<int> Ints(const List& list) {
  return std::vector<int>(list.begin(), list.end());
}

}  // namespace privacy::data_governance::attributes::attributes_testing
