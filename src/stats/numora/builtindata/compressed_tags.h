// The built-in tag metadata as the build generates it: a gzip stream (RFC 1952)
// of one TagMetadataCollection in wire form.
#pragma once

#include <cstddef>

namespace builtindata::internal {

extern const unsigned char kCompressedTagsProto[];
extern const size_t kCompressedTagsProtoSize;

}  // namespace builtindata::internal
