// Splitting the decrypted data part of a privacy-protected frame.
#include "net/rpc/messageformattingutil/integrity_privacy.h"

#include <cstdint>

#include "core/format.h"

namespace messageformattingutil {
namespace {

// The most bytes a 64-bit base-128 varint takes.
constexpr size_t kMaxVarintBytes = 10;

// Reads a varint at the start of `in`; the bytes it took, 0 when there is
// none (truncated, or longer than 64 bits allow).
size_t readVarint(std::string_view in, uint64_t& value) {
  value = 0;
  for (size_t i = 0; i < in.size() && i < kMaxVarintBytes; ++i) {
    const auto byte = static_cast<uint8_t>(in[i]);
    if (i == kMaxVarintBytes - 1 && byte > 1) return 0;
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return i + 1;
  }
  return 0;
}

}  // namespace

integrityPrivacyParts ParseMessageIntegrityPrivacy(std::string_view plaintext) {
  integrityPrivacyParts out;
  uint64_t value = 0;
  const size_t used = readVarint(plaintext, value);
  if (used == 0) {
    out.err = core::New("could not parse varint header size in encrypted payload");
    return out;
  }
  const std::string_view rest = plaintext.substr(used);
  const auto h = static_cast<int64_t>(value);
  if (h < 0 || static_cast<uint64_t>(h) > rest.size()) {
    out.err = core::New(
        core::Sprintf("%d-byte encrypted header larger than %d-byte remaining data", h, static_cast<int64_t>(rest.size())));
    return out;
  }
  out.header = rest.substr(0, static_cast<size_t>(h));
  out.payload = rest.substr(static_cast<size_t>(h));
  return out;
}

}  // namespace messageformattingutil
