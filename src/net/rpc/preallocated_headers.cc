// The pre-serialised control-frame headers. They are written with the wire
// format's own primitives, field by field in field-number order, which gives
// exactly the bytes the generated messages serialise to (a test compares
// them) without building the wire schemas' descriptors at start-up.
#include "net/rpc/preallocated_headers.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <string>

#include "base/log/log.h"
#include "net/rpc/server_identity.h"

namespace rpc {
namespace {

using google::protobuf::internal::WireFormatLite;

// Field numbers of RPC_Request and RPC_Response.
constexpr int kTypeField = 1;
constexpr int kRequestIdField = 2;
constexpr int kResponseIdField = 3;
constexpr int kServerIdField = 7;

// Never destroyed: health checks may still be sent while static destructors
// run.
std::array<protoraw::Message, kRequestTypes>& requestHeaders() {
  static auto* headers = new std::array<protoraw::Message, kRequestTypes>();
  return *headers;
}
std::array<protoraw::Message, kRequestTypes>& responseHeaders() {
  static auto* headers = new std::array<protoraw::Message, kRequestTypes>();
  return *headers;
}

struct Fixed64Field {
  int number;
  uint64_t value;
};

// A header of `type` followed by the fixed 64-bit fields, in order.
std::string headerBytes(int type, std::initializer_list<Fixed64Field> fields) {
  std::string bytes;
  {
    google::protobuf::io::StringOutputStream out(&bytes);
    google::protobuf::io::CodedOutputStream coded(&out);
    WireFormatLite::WriteInt32(kTypeField, type, &coded);
    for (const Fixed64Field& f : fields) WireFormatLite::WriteFixed64(f.number, f.value, &coded);
    if (coded.HadError()) logging::Fatalf("rpc: Could not marshal health check proto headers");
  }
  return bytes;
}

}  // namespace

const std::array<protoraw::Message, kRequestTypes>& preAllocatedRequestHeaders() { return requestHeaders(); }
const std::array<protoraw::Message, kRequestTypes>& preAllocatedResponseHeaders() { return responseHeaders(); }

namespace internal {

void initPreAllocatedHeaders() {
  for (int t = 0; t < kRequestTypes; ++t) {
    requestHeaders()[t].Raw = headerBytes(t, {{kRequestIdField, 0}});
  }
  for (int t = 0; t < kRequestTypes; ++t) {
    responseHeaders()[t].Raw = headerBytes(t, {{kResponseIdField, 0}, {kServerIdField, serverID()}});
  }
}

}  // namespace internal
}  // namespace rpc
