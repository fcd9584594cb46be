// Payload compression of frames: the format one outgoing frame uses, the
// encoders the frame writer calls and the decoders the frame reader calls,
// and the zstd settings shared by every connection. The formats are numbered
// as `rpctypes::PayloadFormat`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/error.h"
#include "net/rpc/rpctypes/token_unit.h"
#include "net/rpc/wire_message.h"

namespace rpc {

class HostCongestionMonitor;

// The highest format this side advertises and starts a connection with: 4
// when zstd is enabled, else 3 for brotli, else 2 for Kruffle, else 1.
rpctypes::PayloadFormat highestPayloadFormat();

// The format of one outgoing frame: uncompressed when compression is gated on
// congestion and `monitor` reports none; else the lower of `requested` and
// the connection's maximum, with Kruffle (which is never sent) made BRISKO.
rpctypes::PayloadFormat adjustFormat(rpctypes::PayloadFormat requested, int32_t maxSupportedCompressionFormat,
                                     const HostCongestionMonitor& monitor);

// Encodes the payload of a frame buffer in `format`. On entry `buf` holds
// `pad` reserved bytes and then the payload; on success it holds `pad`
// reserved bytes (contents unspecified) and then the encoded payload. The
// buffer may be replaced by a pooled one and the old one pooled. Uncompressed
// and unknown formats leave it as it is; Kruffle fails (it has no encoder).
core::Error compressPayload(int32_t format, buffer& buf, size_t pad);

// Decodes `m.pay` in `format`; on success `m.pay` views the plain payload
// (in `m.zbuf`, except for uncompressed frames). The decoded payload may not
// exceed `originalPayloadSize` when the header gives one, nor
// maxPeerMessageSize (core_flags.h): larger output fails before it is
// allocated.
core::Error decompressPayload(int32_t format, message& m, std::optional<int64_t> originalPayloadSize);

namespace internal {
// Start-up: the zstd settings from the two zstd flags as they are now. Stops
// the process when the library refuses them. Each thread makes its own
// contexts with its first zstd frame.
void makeZstdCodecs();
// The zstd contexts made so far by every thread, and by the calling one.
int zstdContextsMadeForTest();
int zstdContextsOfThisThreadForTest();
// The zstd level a flag value maps to, and the window exponent in use.
int zstdLevelFor(int64_t flagValue);
int zstdWindowLog();
}  // namespace internal

}  // namespace rpc
