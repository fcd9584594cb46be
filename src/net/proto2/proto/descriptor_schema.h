// Registration of the in-house descriptor schema (package proto2), its option
// mirrors and the empty message.
#pragma once

namespace proto2 {

// Registers descriptor.proto, mirror_options.proto and empty.proto. Every
// component whose schemas import one of them calls this first.
void InitDescriptorSchema();

}  // namespace proto2
