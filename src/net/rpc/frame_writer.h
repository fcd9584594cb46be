// The frame writer: every frame a wire connection sends is packed here into
// one buffer (preamble, header part, payload, delegation token, checksum,
// signature or encryption) and handed to the connection's batched writer.
//
// A frame is a 12-byte preamble (header part length H, data part length D,
// both little-endian 32-bit, and hash::HashTo32 of those 8 bytes), then the
// header part and the data part. By protection level:
//   0: header part = 0x75, Adler-32 of the rest of the frame (little-endian),
//      serialised header; data part = payload, token.
//   1: header part = serialised header; data part = payload, token, signature
//      over header part, payload and token.
//   2: header part = redacted header in clear; data part = encryption of
//      (varint length of the full header, full header, payload, token).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/format.h"
#include "core/signal.h"
#include "net/rpc/wire_message.h"

namespace google::protobuf {
class MessageLite;
}

namespace rpc {

class conn;
struct MethodDesc;
struct StreamDesc;

// The encoder's error for a message whose required fields are not all set:
// "proto: cannot marshal %s: missing required fields: %s".
core::Error missingFields(const google::protobuf::MessageLite& m);

// The whole frame, preamble included, is at most this long.
inline constexpr int64_t maxMessageSize = 2147483647;
inline constexpr size_t preambleSize = 12;
// The level-0 prefix: the tag of the headers' fixed32 field `checksum`.
inline constexpr uint8_t checksumTag = 117;
inline constexpr size_t checksumTagLength = 1;
// The prefix of a header checksum over the header alone (read only): the
// two-byte tag of the fixed32 field `header_checksum`.
inline constexpr uint8_t headerChecksumTag = 173;

struct writeRPCReq {
  message* msg = nullptr;
  // RPC_Request, RPC_Response or a pre-serialised header.
  google::protobuf::MessageLite* hdr = nullptr;
  // The payload message, or none: then `payBytes`, already serialised.
  const google::protobuf::MessageLite* pay = nullptr;
  std::string_view payBytes;
  const MethodDesc* md = nullptr;
  const StreamDesc* sd = nullptr;
  bool savePay = false;      // also return a copy of the plain payload
  bool earlyReturn = false;  // do not wait for the socket write
  const core::Signal* deadlineDone = nullptr;
  int32_t payloadFormat = 0;  // rpctypes::PayloadFormat asked for
};

struct writeRPCResp {
  int64_t n = 0;  // bytes handed to the socket writer
  core::Error st;
  bool encodeFailure = false;
  bool timeout = false;
  bool completeTimeout = false;
  std::string payCopy;

  // "{n:.. st:.. encodeFailure:.. timeout:.. completeTimeout:.. payCopy:..}"
  // (the copy as its length).
  void Format(std::string& out, const core::FormatSpec& spec) const;
};

// Sends one frame on `c` (none: "not connected"). Decides the protection on
// the wire from the message's flags, packs and writes. Failures are in the
// result only.
writeRPCResp writeRPC(conn* c, const core::Context& ctx, writeRPCReq& req);

struct packedFrame {
  std::span<const uint8_t> frame;  // within req.msg->buf
  std::string payCopy;
  core::Error err;
};

// Builds the frame of `req` in its message's buffer at the message's
// wireSecurityLevel. `logSize` and `truncate` size the logging copy.
packedFrame packRPC(conn& c, const core::Context& ctx, writeRPCReq& req, int64_t logSize, bool truncate);

// The REQUESTED_PROTECTION_TYPE a request reports for wire level `w` and
// what the message asked for.
int32_t getRequestedProtectionType(int32_t w, bool encrypted, bool signed_);

// The error of a frame longer than maxMessageSize.
core::Error errMessageOverflow(int64_t frameLen);

class HostCongestionMonitor;
namespace internal {
// The monitor packRPC asks instead of the process's (none: the process's).
void setCongestionMonitorForTest(const HostCongestionMonitor* m);
}  // namespace internal

}  // namespace rpc
