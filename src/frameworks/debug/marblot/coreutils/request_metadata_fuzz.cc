// Fuzz target of the side channel's request metadata reader: any token a peer
// sends, in any format (the first input byte), gives a record or an error
// value, never a crash or an exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "frameworks/debug/marblot/core/proto/request_extension.pb.h"
#include "frameworks/debug/marblot/coreutils/coreutils.h"
#include "net/proto2/bridge/message_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kInit = [] {
    coreutils::InitCoreutils();
    return true;
  }();
  static_cast<void>(kInit);
  proto2::bridge::MessageSet side_channel;
  auto* extension = side_channel.MutableExtension(marblot::RequestExtensionProto::message_set_extension);
  if (size > 0) extension->set_token_format(data[0] % 4);
  extension->set_token(std::string(reinterpret_cast<const char*>(data), size).substr(size > 0 ? 1 : 0));
  const coreutils::RequestMetadataResult result = coreutils::RequestMetadata(&side_channel);
  if (result.error.ok() && result.metadata == nullptr) std::abort();
  return 0;
}
