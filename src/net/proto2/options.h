// Re-reads a descriptor's options as the in-house options messages of package
// proto2 (same wire form), with every mirror extension (net/proto2/proto/
// mirror_options.proto) moved to the in-house field it stands for.
#pragma once

#include <google/protobuf/descriptor.h>

#include "net/proto2/proto/descriptor.pb.h"

namespace proto2 {

// Registers the descriptor schema and the mirror table's inputs; run before
// reading options.
void InitOptions();

FileOptions ReadOptions(const google::protobuf::FileDescriptor& file);
MessageOptions ReadOptions(const google::protobuf::Descriptor& message);
FieldOptions ReadOptions(const google::protobuf::FieldDescriptor& field);
OneofOptions ReadOptions(const google::protobuf::OneofDescriptor& oneof);
EnumOptions ReadOptions(const google::protobuf::EnumDescriptor& enumeration);
EnumValueOptions ReadOptions(const google::protobuf::EnumValueDescriptor& value);
ExtensionRangeOptions ReadOptions(const google::protobuf::Descriptor::ExtensionRange& range);
ServiceOptions ReadOptions(const google::protobuf::ServiceDescriptor& service);
MethodOptions ReadOptions(const google::protobuf::MethodDescriptor& method);

// The in-house field number that `mirror_number` stands for in the library's
// options message `library_options`, or 0 when it is no mirror there. This is
// the one table of mirrors; it is built from the registered mirror schema.
int InHouseFieldNumber(const google::protobuf::Descriptor& library_options, int mirror_number);

}  // namespace proto2
