// The deprecated descriptor accessors of the descriptor schema: the schema file
// compressed with gzip, and the index path of one of its types.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace proto2 {

// `data` compressed with gzip (zlib's gzip wrapper, best compression).
std::string Gzip(std::string_view data);

// The serialised "net/proto2/proto/descriptor.proto" compressed with gzip. Made
// once, on the first call from any thread, and kept for the process.
const std::string& CompressedDescriptorSchema();

// The place of a type in its file: its index among the top-level types, then
// among the nested ones of each enclosing message.
std::vector<int> IndexPath(const google::protobuf::Descriptor& message);
std::vector<int> IndexPath(const google::protobuf::EnumDescriptor& enumeration);

}  // namespace proto2
