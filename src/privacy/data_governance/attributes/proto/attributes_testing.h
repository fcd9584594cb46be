// For the tests of the data-governance attribute schemas: names and imports
// read from the registered descriptors.
#pragma once

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace privacy::data_governance::attributes::attributes_testing {

inline constexpr char kPackage[] = "privacy.data_governance.attributes.";

// The file's imports, in order.
inline std::vector<std::string> Imports(const google::protobuf::FileDescriptor* file) {
  std::vector<std::string> out;
  for (int i = 0; i < file->dependency_count(); ++i) out.push_back(file->dependency(i)->name());
  return out;
}

}  // namespace privacy::data_governance::attributes::attributes_testing
