// Fuzz target of the payload summary: a peer's payload bytes kept by a pooled
// summary and printed as the request-trace page prints them. The text is one
// line; a length beyond the limit gives the type's name and the length; a
// summary used before prints what a new one prints; a cleared one prints no
// payload.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/format.h"
#include "net/rpc/rpctrace/internal.h"
#include "sample/sample.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const google::protobuf::Message* const types[] = {
      &sample::Parameter::default_instance(),
      &google::protobuf::FileDescriptorProto::default_instance(),
      &google::protobuf::Struct::default_instance(),
  };
  const google::protobuf::Message& type = *types[data[0] % 3];
  const int64_t limit = int64_t{data[1]} * 8;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 3), size - 3);
  rpctrace::Payload hd;
  hd.Pay = bytes;
  hd.PayLen = static_cast<int64_t>(bytes.size()) + static_cast<int8_t>(data[2]);

  std::shared_ptr<rpctrace::internal::payload> pooled = rpctrace::internal::newPayload();
  pooled->fill(hd, type, limit);
  rpctrace::internal::payload fresh;
  fresh.fill(hd, type, limit);
  const std::string shown = pooled->String();
  if (shown != fresh.String()) std::abort();
  if (shown.find('\n') != std::string::npos) std::abort();
  if (hd.PayLen > limit &&
      shown != core::Sprintf("%v [%d bytes]", type.GetDescriptor()->full_name(), hd.PayLen)) {
    std::abort();
  }
  rpctrace::internal::payloadRecycler(pooled);
  if (pooled->String() != "<nil> [0 bytes]") std::abort();
  return 0;
}
