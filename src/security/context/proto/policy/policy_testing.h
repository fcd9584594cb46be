// For the tests of the security policy schemas: the import list of a schema
// file and the reserved values of an enum, beside the byte and declaration
// helpers of security/credentials/proto/wire_testing.h.
#pragma once

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "security/credentials/proto/wire_testing.h"

namespace security::policy_testing {

// The files `file` imports, in declaration order.
inline std::vector<std::string> Imports(const google::protobuf::FileDescriptor* file) {
  std::vector<std::string> out;
  for (int i = 0; i < file->dependency_count(); ++i) out.push_back(file->dependency(i)->name());
  return out;
}

// The reserved numbers of an enum, each (inclusive) range expanded.
inline std::vector<int> ReservedValues(const google::protobuf::EnumDescriptor* type) {
  std::vector<int> out;
  for (int i = 0; i < type->reserved_range_count(); ++i) {
    for (int v = type->reserved_range(i)->start; v <= type->reserved_range(i)->end; ++v) out.push_back(v);
  }
  return out;
}

}  // namespace security::policy_testing
