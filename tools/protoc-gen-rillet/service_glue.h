// The service glue of one schema file: server interfaces, handler stubs, the
// static service, method and stream descriptors filled from the method
// options, and the registration of each descriptor under its two names.
#pragma once

#include <vector>

#include <google/protobuf/descriptor.h>

#include "plugin_protocol.h"

namespace rillet {

// "<base>.rillet.h" and "<base>.rillet.cc" for a file that declares services;
// nothing for one that declares none.
std::vector<GeneratedFile> GenerateServiceGlue(const google::protobuf::FileDescriptor& file);

}  // namespace rillet
