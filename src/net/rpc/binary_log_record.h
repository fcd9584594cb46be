// Building one binary RPC log record: the payload shortened to its logging
// size, the payload type, the peer of a request record, and the serialised
// RPC_LogEntry handed to the queue. The call hook picks the record type and
// header for each call event and calls logBinaryRecord.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace netaddr {
class Addr;
}
class RPC_Request;
class RPC_Response;

namespace rpc {

class logQueue;
struct MethodDesc;
struct StreamDesc;

struct binaryLogRecord {
  int32_t type = 0;                        // an RPC_LogEntry type
  const RPC_Request* request = nullptr;    // the header of a request record
  const RPC_Response* response = nullptr;  // the header of a response record
  std::string_view payload{};              // the payload bytes the frame kept
  int64_t payloadLen = 0;                  // the payload's full length
  std::string_view payloadType{};          // its message type's full name; empty when unknown
  const netaddr::Addr* remoteAddr = nullptr;  // the call's remote address; none when null or empty
  uint64_t traceID = 0;
  uint64_t callID = 0;
  const MethodDesc* md = nullptr;  // the call's descriptors, for the logging size
  const StreamDesc* sd = nullptr;
};

// Queues the record of `r` on `q`. Errors (peer, serialisation) are counted
// and logged at verbosity 2, never returned.
void logBinaryRecord(logQueue& q, const binaryLogRecord& r);

// The peer of a request record: its IP address and port.
struct binaryLogPeer {
  std::string ip46;  // 4 bytes for IPv4 (also in IPv6 form), else the address bytes
  int32_t port = 0;
  bool isV4 = false;
  int64_t ipv4 = 0;  // the four address bytes read little-endian
};
core::Result<binaryLogPeer> peerOf(const netaddr::Addr* addr);

}  // namespace rpc
