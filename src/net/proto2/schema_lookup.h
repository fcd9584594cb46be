// Lookups of the generated schemas by name and by number.
//
// A schema file linked into the program is registered with the generated pool
// only when first needed (net/proto2/proto/linked_schemas.h), so a lookup of
// the generated pool by name or number finds a file only once it is
// registered. Every such lookup of the program goes through these functions,
// which register what the lookup needs first: the file of that name, the file
// that declares that symbol, the files that extend that message. Nothing else
// calls the generated pool's Find* functions directly (docs/ARCHITECTURE.md).
#pragma once

#include <cstddef>
#include <string_view>

namespace google::protobuf {
class Descriptor;
class DescriptorPool;
class EnumDescriptor;
class FieldDescriptor;
class FileDescriptor;
}  // namespace google::protobuf

namespace proto2 {

// The file of that import path ("net/rpc/rpc.proto"), or null.
const google::protobuf::FileDescriptor* FindFile(std::string_view name);

// The message, enum or extension of that full name ("velmor.rpc.Status"), or
// null.
const google::protobuf::Descriptor* FindMessage(std::string_view full_name);
const google::protobuf::EnumDescriptor* FindEnum(std::string_view full_name);
const google::protobuf::FieldDescriptor* FindExtensionByName(std::string_view full_name);

// The extension of `extendee` with that number (a message-set member, an
// option), or null. Registers the linked files that declare that number for
// `extendee`, not the other extenders: reflection that lists or names the
// extensions of `extendee` calls RegisterExtensionsOf (its generated code does
// so itself before it first builds its descriptors).
const google::protobuf::FieldDescriptor* FindExtension(const google::protobuf::Descriptor* extendee, int number);

// Registers every linked file that extends `extendee`, for reflection that
// lists or names its extensions.
void RegisterExtensionsOf(const google::protobuf::Descriptor* extendee);

// The generated pool with every linked file registered and built: for what may
// name any type or extension (the text form's extension and Any names, a
// listing of the whole pool). Costs what registering every file costs; rare
// paths only.
const google::protobuf::DescriptorPool* CompletePool();

// Whether `pool` is the generated pool (a type of generated code): a pointer
// comparison, no lookup.
bool IsGeneratedPool(const google::protobuf::DescriptorPool* pool);

namespace internal {

// The linked schema files and the size of their encoded descriptors.
int LinkedFileCount();
size_t LinkedDescriptorBytes();

// Registers every linked file without building it. Only while no other thread
// uses the schemas (a test binary before its tests run).
void RegisterAllLinked();

}  // namespace internal
}  // namespace proto2
