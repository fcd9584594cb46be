// The frame reader: takes one frame off a wire connection in two stages.
// startReadRPC, on the connection's reading task, reads the preamble and the
// frame, checks the preamble check and the checksum prefix and parses the
// clear header, so the frame can be routed by type and id; finishReadRPC,
// usually on the consumer's thread, verifies or decrypts, cuts off the
// delegation token and decompresses. Either stage releases the frame's
// message when it fails. The frame format is told in frame_writer.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/format.h"
#include "net/rpc/wire_message.h"

namespace google::protobuf {
class MessageLite;
}
class RPC_SecurityHeader;

namespace rpc {

class AuthInfo;
class conn;
class connReadWriteWatcher;

struct readRPCReq {
  // RPC_Request (server side) or RPC_Response (client side), the caller's.
  google::protobuf::MessageLite* hdr = nullptr;
  messagePtr msg;
  int64_t n = 0;  // bytes consumed from the connection
  core::Error err;

  // "{hdr:.. msg:.. n:.. err:..}".
  void Format(std::string& out, const core::FormatSpec& spec) const;
};

// The identity of a header: its type and id.
struct msgHdr {
  int32_t typ = 0;
  uint64_t id = 0;
  friend bool operator==(const msgHdr&, const msgHdr&) = default;
  std::string String() const;  // "{typ id}"
};

// The largest H + D read: the whole frame, preamble included, stays within
// maxMessageSize, as the writer keeps it.
inline constexpr int64_t maxFrameBody = 2147483647 - 12;

// A frame whose header and data parts together exceed maxPeerMessageSize
// (core_flags.h), refused before any of it is read: Unreachable.
core::Error errFrameOverLimit(uint64_t total);

// The little-endian 32-bit word at p.
uint32_t readLE32(const uint8_t* p);
// A failed read or write as a status: its own when it carries an RPC-space
// status, else Unreachable with its text.
core::Error unreachableStatus(const core::Error& err);

// Reads exactly out.size() bytes through the watcher; the end of input
// after some of them is "unexpected EOF".
core::Error readFull(connReadWriteWatcher& r, std::span<uint8_t> out);
// Reads `total` bytes into `body`, a buffer that starts at `first` bytes
// (at most `total`) and doubles as it fills, so a peer that announces much
// and sends little makes us hold only about what it sent. On failure `body`
// keeps what was read.
core::Error readGrowing(connReadWriteWatcher& r, buffer& body, size_t total, size_t first);

// A full parse of `size` bytes at `data` into `msg`, which is cleared first:
// "proto: cannot parse invalid wire-format data", or the missing required
// fields.
core::Error parseMessage(google::protobuf::MessageLite& msg, const uint8_t* data, size_t size);
// Merges `size` bytes at `data` into what `msg` holds, with the errors of
// parseMessage; missing required fields are accepted with `allowPartial`.
core::Error mergeMessage(google::protobuf::MessageLite& msg, const uint8_t* data, size_t size, bool allowPartial);

// Stage one: reads a frame from c's watched reader into a new message and
// parses its clear header into `hdr`.
readRPCReq startReadRPC(conn& c, google::protobuf::MessageLite* hdr);
// After the 12-byte preamble has been read.
readRPCReq startReadRPC2(conn& c, google::protobuf::MessageLite* hdr, const uint8_t* preamble);
// The checksum prefix and the clear header of `m`.
core::Error startUnpackRPC(AuthInfo& ai, message& m, google::protobuf::MessageLite& hdr);

// Stage two: completes `req.hdr` in place; the message, or none and the
// error (the request's message is released then).
std::pair<messagePtr, core::Error> finishReadRPC(conn& c, readRPCReq& req);
// Security, delegation token and decompression of `m`.
core::Error finishUnpackRPC(conn& c, message& m, google::protobuf::MessageLite& hdr);
// The message's protection from a security header that is present.
void setMsgSecurity(message& m, const RPC_SecurityHeader& sec);
// The identity of an RPC_Request or RPC_Response; any other kind is FATAL
// "invalid header message type".
msgHdr getHdr(const google::protobuf::MessageLite& hdr);

// The frames refused for a bad preamble check or checksum since start, all
// counted though their ERROR records come at most once a second.
int64_t badFramesSeen();

namespace internal {
// The capacity of the growing body buffer of the last large frame whose
// read failed.
size_t bodyCapacityAtFailureForTest();
// The next bad frame is logged whatever came before.
void resetBadFrameLogForTest();
}  // namespace internal

}  // namespace rpc
