// Reading the plugin request and writing the response on the wire.
#include "plugin_protocol.h"

#include <limits>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

namespace rillet {
namespace {

using google::protobuf::internal::WireFormatLite;

// Request fields.
constexpr int kFileToGenerate = 1;
constexpr int kParameter = 2;
constexpr int kProtoFile = 15;
// Response fields.
constexpr int kError = 1;
constexpr int kSupportedFeatures = 2;
// The file record is a nested message with its own numbering, so 15 means a file in the response
// and the content inside that record.
constexpr int kFile = 15;
constexpr int kFileName = 1;
constexpr int kFileContent = 15;
constexpr uint64_t kFeatureProto3Optional = 1;

std::string FileRecord(const GeneratedFile& file) {
  std::string out;
  google::protobuf::io::StringOutputStream sink(&out);
  google::protobuf::io::CodedOutputStream output(&sink);
  WireFormatLite::WriteString(kFileName, file.name, &output);
  WireFormatLite::WriteString(kFileContent, file.content, &output);
  // Trim flushes the buffered bytes and cuts the string back to what was written; without it `out`
  // could be returned with unused space at its end.
  output.Trim();
  return out;
}

}  // namespace

// Adds to `request` as it reads, so after false it may be partly filled and should be dropped.
bool ParseRequest(const std::string& bytes, PluginRequest* request) {
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                                               static_cast<int>(bytes.size()));
  // Concerns only the nesting of unknown groups that SkipField walks through; each file descriptor
  // is parsed from its own string.
  input.SetRecursionLimit(std::numeric_limits<int>::max());
  while (uint32_t tag = input.ReadTag()) {
    const int number = WireFormatLite::GetTagFieldNumber(tag);
    const bool delimited =
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    std::string value;
    // A known number with another wire type falls through to SkipField, like an unknown field.
    // Repeated files add up, while a later parameter replaces an earlier one.
    if (delimited && (number == kFileToGenerate || number == kParameter || number == kProtoFile)) {
      if (!WireFormatLite::ReadBytes(&input, &value)) return false;
      if (number == kFileToGenerate) request->files_to_generate.push_back(std::move(value));
      if (number == kParameter) request->parameter = std::move(value);
      if (number == kProtoFile) {
        request->proto_files.emplace_back();
        if (!request->proto_files.back().ParseFromString(value)) return false;
      }
    } else if (!WireFormatLite::SkipField(&input, tag)) {
      return false;
    }
  }
  // ReadTag gives 0 both at the end and on a bad tag; this call tells the two apart.
  return input.ConsumedEntireMessage();
}

std::string SerializeResponse(const std::vector<GeneratedFile>& files, const std::string& error) {
  std::string out;
  google::protobuf::io::StringOutputStream sink(&out);
  google::protobuf::io::CodedOutputStream output(&sink);
  if (!error.empty()) WireFormatLite::WriteString(kError, error, &output);
  // Written with an error too, so the response declares the feature in both cases.
  WireFormatLite::WriteUInt64(kSupportedFeatures, kFeatureProto3Optional, &output);
  // Each record is built as a string first because its length goes on the wire ahead of its bytes.
  for (const GeneratedFile& file : files) WireFormatLite::WriteBytes(kFile, FileRecord(file), &output);
  output.Trim();
  return out;
}

}  // namespace rillet
