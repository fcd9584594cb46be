// Text forms of schema values that the generated code does not give the way the
// system's texts need them.
#pragma once

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace core::schema {

// The first declared name of `number` in `type`, or its decimal digits when the
// enumeration has no such value (generated code answers "" there).
std::string EnumValueName(const google::protobuf::EnumDescriptor* type, int number);

template <typename E>
std::string EnumValueName(E value) {
  return EnumValueName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The text of a oneof case number: "not set" for 0, the member's field name for
// a declared member, the decimal digits otherwise.
std::string OneofCaseName(const google::protobuf::OneofDescriptor* oneof, int case_number);

// The set case of `oneof` in `message`, as above.
std::string OneofCaseName(const google::protobuf::Message& message,
                          const google::protobuf::OneofDescriptor* oneof);

}  // namespace core::schema
