// Building and queueing one binary RPC log record.
#include "net/rpc/binary_log_record.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <optional>

#include "base/flag/number_parse.h"
#include "core/clock.h"
#include "core/format.h"
#include "net/base/netaddr/netaddr.h"
#include "net/rpc/binary_log_queue.h"
#include "net/rpc/binary_log_settings.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/socket.h"

namespace rpc {
namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedOutputStream;

binaryLogPeer peerFromIP(const ipaddress::IP& ip, int64_t port) {
  binaryLogPeer peer;
  peer.port = static_cast<int32_t>(port);
  if (std::optional<ipaddress::IP> v4 = ip.To4()) {
    peer.ip46 = v4->bytes();
    peer.isV4 = true;
    for (int i = 3; i >= 0; --i) peer.ipv4 = (peer.ipv4 << 8) | static_cast<uint8_t>(peer.ip46[i]);
  } else {
    peer.ip46 = ip.bytes();
  }
  return peer;
}

// The error of a header with a required field unset, worded for the record
// it would have gone into. Only this path builds the record as a message.
core::Error missingFieldsError(logEntry& e, const RPC_Request* request, const RPC_Response* response) {
  RPC_LogEntry& record = e.scratch();
  record.Clear();
  record.set_type(0);
  record.set_bytes(0);
  if (request != nullptr) *record.mutable_request() = *request;
  if (response != nullptr) *record.mutable_response() = *response;
  return core::Errorf("proto: cannot marshal RPC_LogEntry: missing required fields: %s",
                      record.InitializationErrorString());
}

size_t tagSize(int field) { return WireFormatLite::TagSize(field, WireFormatLite::TYPE_BYTES); }
size_t delimitedSize(int field, size_t n) { return tagSize(field) + WireFormatLite::LengthDelimitedSize(n); }

uint8_t* writeDelimitedHead(int field, size_t n, uint8_t* p) {
  p = WireFormatLite::WriteTagToArray(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, p);
  return CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(n), p);
}
uint8_t* writeBytes(int field, std::string_view bytes, uint8_t* p) {
  p = writeDelimitedHead(field, bytes.size(), p);
  // An empty payload may have no storage at all: nothing to copy.
  if (bytes.empty()) return p;
  return CodedOutputStream::WriteRawToArray(bytes.data(), static_cast<int>(bytes.size()), p);
}

// The record's fields, sized first and then written into the buffer in
// field-number order with the wire format's own primitives: exactly the bytes
// of an RPC_LogEntry holding the same fields (a test compares them), without
// copying the header into a record and clearing it again. Serialising a header
// nobody changes meanwhile is safe beside other readers: its cached sizes are
// atomic.
struct recordFields {
  int32_t type = 0;
  int32_t bytes = 0;
  const google::protobuf::Message* request = nullptr;
  const google::protobuf::Message* response = nullptr;
  std::string_view payload;
  const binaryLogPeer* peer = nullptr;
  std::string_view payloadType;

  size_t requestSize = 0;
  size_t responseSize = 0;

  size_t size() {
    size_t n = tagSize(RPC_LogEntry::kTypeFieldNumber) + WireFormatLite::Int32Size(type) +
               tagSize(RPC_LogEntry::kBytesFieldNumber) + WireFormatLite::Int32Size(bytes) +
               delimitedSize(RPC_LogEntry::kPayloadFieldNumber, payload.size());
    if (request != nullptr) {
      requestSize = request->ByteSizeLong();
      n += delimitedSize(RPC_LogEntry::kRequestFieldNumber, requestSize);
    }
    if (response != nullptr) {
      responseSize = response->ByteSizeLong();
      n += delimitedSize(RPC_LogEntry::kResponseFieldNumber, responseSize);
    }
    if (peer != nullptr) {
      if (peer->isV4) n += tagSize(RPC_LogEntry::kPeerIpFieldNumber) + WireFormatLite::Int64Size(peer->ipv4);
      n += tagSize(RPC_LogEntry::kPeerPortFieldNumber) + WireFormatLite::Int32Size(peer->port) +
           delimitedSize(RPC_LogEntry::kPeerIp46FieldNumber, peer->ip46.size());
    }
    if (!payloadType.empty()) n += delimitedSize(RPC_LogEntry::kPayloadTypeFieldNumber, payloadType.size());
    return n;
  }

  // After size().
  uint8_t* write(uint8_t* p) const {
    p = WireFormatLite::WriteInt32ToArray(RPC_LogEntry::kTypeFieldNumber, type, p);
    p = WireFormatLite::WriteInt32ToArray(RPC_LogEntry::kBytesFieldNumber, bytes, p);
    if (request != nullptr) {
      p = writeDelimitedHead(RPC_LogEntry::kRequestFieldNumber, requestSize, p);
      p = request->SerializeWithCachedSizesToArray(p);
    }
    if (response != nullptr) {
      p = writeDelimitedHead(RPC_LogEntry::kResponseFieldNumber, responseSize, p);
      p = response->SerializeWithCachedSizesToArray(p);
    }
    p = writeBytes(RPC_LogEntry::kPayloadFieldNumber, payload, p);
    if (peer != nullptr) {
      if (peer->isV4) p = WireFormatLite::WriteInt64ToArray(RPC_LogEntry::kPeerIpFieldNumber, peer->ipv4, p);
      p = WireFormatLite::WriteInt32ToArray(RPC_LogEntry::kPeerPortFieldNumber, peer->port, p);
      p = writeBytes(RPC_LogEntry::kPeerIp46FieldNumber, peer->ip46, p);
    }
    if (!payloadType.empty()) p = writeBytes(RPC_LogEntry::kPayloadTypeFieldNumber, payloadType, p);
    return p;
  }
};

// Appends the record of `r` with its kept payload to `e`'s buffer.
core::Error buildRecord(logEntry& e, const binaryLogRecord& r, std::string_view payload,
                        std::string_view payloadType) {
  const RPC_Request* request = r.request;
  // Extensions that may only travel on a protected channel never reach a
  // local file in clear.
  std::optional<RPC_Request> withoutSecrets;
  if (request != nullptr && request->has_encrypted_extensions()) {
    withoutSecrets.emplace(*request);
    withoutSecrets->clear_encrypted_extensions();
    request = &*withoutSecrets;
  }
  std::optional<binaryLogPeer> peer;
  if (request != nullptr) {
    core::Result<binaryLogPeer> found = peerOf(r.remoteAddr);
    if (found.ok()) {
      peer = std::move(*found);
    } else {
      binaryLogErr(found.error());
    }
  }
  // The library's serialiser ends the process on a missing required field:
  // check first, and lose only the record.
  if ((request != nullptr && !request->IsInitialized()) || (r.response != nullptr && !r.response->IsInitialized())) {
    return missingFieldsError(e, request, r.response);
  }
  e.traceID = r.traceID;
  e.callID = r.callID;
  e.timestamp = core::Now();
  recordFields fields{.type = r.type,
                      .bytes = static_cast<int32_t>(r.payloadLen),
                      .request = request,
                      .response = r.response,
                      .payload = payload,
                      .peer = peer ? &*peer : nullptr,
                      .payloadType = payloadType};
  const size_t size = fields.size();
  const size_t at = e.buf.size();
  e.buf.resize(at + size);
  auto* begin = reinterpret_cast<uint8_t*>(e.buf.data() + at);
  if (fields.write(begin) != begin + size) return core::New("proto: cannot marshal RPC_LogEntry");
  return {};
}

}  // namespace

core::Result<binaryLogPeer> peerOf(const netaddr::Addr* addr) {
  if (addr == nullptr || addr->empty()) return core::New("rpc: binarylog: Call has no remote address");
  if (addr->IsTCP() || addr->IsUDP()) return peerFromIP(addr->ip(), addr->port());
  const std::string text = addr->String();
  std::string_view host = text, port;
  const bool has_port = splitHostPort(text, host, port);
  if (!has_port) host = text;
  std::optional<ipaddress::IP> ip = ipaddress::IP::Parse(host);
  if (!ip) return core::Errorf("rpc: binarylog: net.ParseIP(%q) = nil", host);
  int64_t port_number = 0;
  if (has_port) {
    auto [parsed, err] = flag::ParseDecimalInt(port, 64, "Atoi");
    if (err) return err;
    port_number = parsed;
  }
  return peerFromIP(*ip, port_number);
}

void logBinaryRecord(logQueue& q, const binaryLogRecord& r) {
  std::string_view payload = r.payload;
  const PayloadSize size = logSize(r.md, r.sd, r.type);
  if (size.truncate && static_cast<int64_t>(payload.size()) > size.bytes) payload = payload.substr(0, size.bytes);
  const std::string_view payloadType = BinaryLogPayloadTypes() ? r.payloadType : std::string_view();
  q.Log([&](logEntry& e) { return buildRecord(e, r, payload, payloadType); });
}

}  // namespace rpc
