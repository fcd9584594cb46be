// Fuzz target of the payload decoders: a peer's payload in any format, under
// any declared size, decodes to no more than that size (or fails) and never
// crashes. Input: a format byte, a size byte pair (0xFFFF: no size given),
// then the payload.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "net/rpc/core_flags.h"
#include "net/rpc/payload_compression.h"
#include "net/rpc/wire_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int32_t format = data[0] % 6;
  const uint32_t sizeField = data[1] | static_cast<uint32_t>(data[2]) << 8;
  const std::optional<int64_t> declared =
      sizeField == 0xFFFF ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(sizeField) * 64);
  rpc::messagePtr m = rpc::msgalloc(0);
  m->pay = rpc::byteView::of(std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3));
  const core::Error err = rpc::decompressPayload(format, *m, declared);
  if (err.ok() && format != 0 && m->pay.size > static_cast<size_t>(declared.value_or(rpc::maxPeerMessageSize))) {
    std::abort();
  }
  rpc::msgfree(m);
  return 0;
}
