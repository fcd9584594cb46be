// The compiler's plugin protocol: the request it writes to a plugin's standard
// input and the response the plugin writes back, read and written field by
// field (the protocol's schema is not part of the installed library).
#pragma once

#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>

namespace rillet {

struct PluginRequest {
  std::vector<std::string> files_to_generate;
  std::string parameter;
  // Every file the generated files need, imports before importers.
  std::vector<google::protobuf::FileDescriptorProto> proto_files;
};

struct GeneratedFile {
  std::string name;
  std::string content;
};

// False when `bytes` is no well-formed request.
bool ParseRequest(const std::string& bytes, PluginRequest* request);

// The response: the files, or `error` when it is not empty. It declares
// support for proto3 optional fields.
std::string SerializeResponse(const std::vector<GeneratedFile>& files, const std::string& error);

}  // namespace rillet
