// Building and queueing one binary RPC log record.
#include "net/rpc/binary_log_record.h"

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

void setPeer(RPC_LogEntry& record, const binaryLogPeer& peer) {
  if (peer.isV4) record.set_peer_ip(peer.ipv4);
  record.set_peer_ip46(peer.ip46);
  record.set_peer_port(peer.port);
}

// Fills `e` with the record of `r` and its kept payload.
core::Error buildRecord(logEntry& e, const binaryLogRecord& r, std::string_view payload,
                        std::string_view payloadType) {
  RPC_LogEntry& record = e.scratch();
  record.Clear();
  record.set_type(r.type);
  record.set_bytes(static_cast<int32_t>(r.payloadLen));
  if (r.request != nullptr) {
    RPC_Request& logged = *record.mutable_request();
    logged = *r.request;
    // Extensions that may only travel on a protected channel never reach a
    // local file in clear.
    logged.clear_encrypted_extensions();
    core::Result<binaryLogPeer> peer = peerOf(r.remoteAddr);
    if (peer.ok()) {
      setPeer(record, *peer);
    } else {
      binaryLogErr(peer.error());
    }
  }
  if (r.response != nullptr) *record.mutable_response() = *r.response;
  record.set_payload(payload.data(), payload.size());
  if (!payloadType.empty()) record.set_payload_type(payloadType.data(), payloadType.size());
  e.traceID = r.traceID;
  e.callID = r.callID;
  e.timestamp = core::Now();
  // The library's serialiser ends the process on a missing required field:
  // check first, and lose only the record.
  if (!record.IsInitialized()) {
    return core::Errorf("proto: cannot marshal RPC_LogEntry: missing required fields: %s",
                        record.InitializationErrorString());
  }
  if (!record.AppendPartialToString(&e.buf)) return core::New("proto: cannot marshal RPC_LogEntry");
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
