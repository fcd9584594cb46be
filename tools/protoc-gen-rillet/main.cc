// protoc-gen-rillet: the compiler plugin that writes the service glue of the
// RPC core for every service of the files it is asked to generate.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include <google/protobuf/descriptor.h>

#include "net/proto2/options.h"
#include "plugin_protocol.h"
#include "service_glue.h"

namespace {

std::string ReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds the request's files into `pool` and generates for the files named
// to generate; an error text when a file cannot be built.
std::string Generate(const rillet::PluginRequest& request, google::protobuf::DescriptorPool& pool,
                     std::vector<rillet::GeneratedFile>& files) {
  for (const auto& proto : request.proto_files) {
    if (pool.BuildFile(proto) == nullptr) return "protoc-gen-rillet: cannot build " + proto.name();
  }
  for (const std::string& name : request.files_to_generate) {
    const google::protobuf::FileDescriptor* file = pool.FindFileByName(name);
    if (file == nullptr) return "protoc-gen-rillet: " + name + " is not in the request";
    for (auto& generated : rillet::GenerateServiceGlue(*file)) files.push_back(std::move(generated));
  }
  return "";
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  proto2::InitOptions();
  rillet::PluginRequest request;
  if (!rillet::ParseRequest(ReadAll(std::cin), &request)) {
    std::cerr << "protoc-gen-rillet: malformed request on standard input\n";
    return 1;
  }
  google::protobuf::DescriptorPool pool;
  std::vector<rillet::GeneratedFile> files;
  const std::string error = Generate(request, pool, files);
  if (!error.empty()) files.clear();
  std::cout << rillet::SerializeResponse(files, error);
  std::cout.flush();
  return std::cout ? 0 : 1;
}
