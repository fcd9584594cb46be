// Compressing the descriptor schema once, and index paths of its types.
#include "net/proto2/compressed_descriptor.h"

#include <zlib.h>

#include <algorithm>

#include <google/protobuf/descriptor.pb.h>

#include "net/proto2/proto/descriptor.pb.h"
#include "net/proto2/options.h"

namespace proto2 {
namespace {

// deflateInit2's window bits for a gzip wrapper.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;
constexpr int kMemoryLevel = 8;

std::string Compress() {
  InitOptions();
  google::protobuf::FileDescriptorProto file;
  FileDescriptorProto::descriptor()->file()->CopyTo(&file);
  return Gzip(file.SerializeAsString());
}

// Puts the indexes of `outer` and of the messages enclosing it before `path`.
void PrependEnclosing(const google::protobuf::Descriptor* outer, std::vector<int>& path) {
  for (; outer != nullptr; outer = outer->containing_type()) path.push_back(outer->index());
  std::reverse(path.begin(), path.end());
}

}  // namespace

std::string Gzip(std::string_view data) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // deflateBound leaves room for the whole stream, so one call finishes it.
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

const std::string& CompressedDescriptorSchema() {
  static const std::string compressed = Compress();
  return compressed;
}

std::vector<int> IndexPath(const google::protobuf::Descriptor& message) {
  std::vector<int> path;
  PrependEnclosing(&message, path);
  return path;
}

std::vector<int> IndexPath(const google::protobuf::EnumDescriptor& enumeration) {
  std::vector<int> path = {enumeration.index()};
  PrependEnclosing(enumeration.containing_type(), path);
  return path;
}

}  // namespace proto2
