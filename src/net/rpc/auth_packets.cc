// Pre-authentication packets: what a security layer's handshake reads and
// writes over a new client connection before any frame. A packet is eight
// 0xFF bytes, the little-endian length of the message and the serialised
// RPC_AuthMessage. While one is awaited, health-check frames are skipped and
// a connection failure status ends the wait.
//
// Nothing here trusts a length the peer sent: a packet's body is read into a
// buffer that grows as the bytes arrive, a frame's header part is refused
// above 10000 bytes before it is read, and the data part is read only for a
// connection failure status and refused above 64 KiB.
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "net/rpc/conn.h"
#include "net/rpc/core_flags.h"
#include "net/rpc/fixed_statuses.h"
#include "net/rpc/frame_reader.h"
#include "net/rpc/goaway.pb.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/hash/hash.h"

namespace rpc {
namespace {

constexpr uint32_t kAuthMark = 0xFFFFFFFF;
constexpr uint32_t kMaxAuthLen = 0x7FFFFFFF;
constexpr uint32_t kMaxPreAuthHeader = 10000;
constexpr uint32_t kMaxFailureStatus = 64 << 10;
// A packet body larger than this is read into a growing buffer.
constexpr size_t kFirstAuthBody = 4096;
constexpr size_t kHTTPTail = 256;

std::atomic<size_t>& authBodyCapacityAtFailure() {
  static std::atomic<size_t> capacity{0};
  return capacity;
}

// Reads n bytes into a pooled buffer, or into a growing one above
// kFirstAuthBody when `grow`.
core::Error readBody(connReadWriteWatcher& r, buffer& b, size_t n, bool grow) {
  if (grow && n > kFirstAuthBody) {
    core::Error err = readGrowing(r, b, n, kFirstAuthBody);
    if (err) authBodyCapacityAtFailure().store(b.capacity());
    return err;
  }
  b = bufalloc(n);
  return readFull(r, b.bytes());
}

}  // namespace

core::Error conn::WriteAuth(const RPC_AuthMessage& msg) {
  if (!msg.IsInitialized()) {
    return core::Errorf("proto: cannot marshal %s: missing required fields: %s", msg.GetTypeName(),
                        msg.InitializationErrorString());
  }
  std::string packet(12, '\xFF');
  if (!msg.AppendPartialToString(&packet)) return core::Errorf("proto: cannot marshal %s", msg.GetTypeName());
  if (packet.size() > kMaxAuthLen) return errAuthTooLong();
  const uint32_t n = static_cast<uint32_t>(packet.size() - 12);
  for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<char>(n >> (8 * i));
  auto [written, err] = rw->Write({reinterpret_cast<const uint8_t*>(packet.data()), packet.size()});
  if (err) return unreachableStatus(err);
  return {};
}

core::Error conn::ReadAuth(RPC_AuthMessage& rx) {
  const bool failureStatusOn = Flags().rpc_opt_in_client_connection_failure_status;
  for (;;) {
    uint8_t pre[12];
    if (core::Error err = readFull(*rw, pre)) return unreachableStatus(err);
    const uint32_t h = readLE32(pre), d = readLE32(pre + 4), k = readLE32(pre + 8);
    if (h == kAuthMark && d == kAuthMark) {
      if (k > kMaxAuthLen) return errAuthTooLong();
      buffer body;
      if (core::Error err = readBody(*rw, body, k, true)) {
        buffree(body);
        return unreachableStatus(err);
      }
      rx.Clear();
      const bool parsed = rx.ParsePartialFromArray(body.data(), static_cast<int>(body.size()));
      buffree(body);
      if (!parsed) return core::Errorf("proto: cannot parse invalid wire-format data");
      if (!rx.IsInitialized()) {
        return core::Errorf("proto: cannot parse %s: missing required fields: %s", rx.GetTypeName(),
                            rx.InitializationErrorString());
      }
      return {};
    }
    if (k != hash::HashTo32(std::string_view(reinterpret_cast<const char*>(pre), 8))) {
      if (std::memcmp(pre, "HTTP/", 5) == 0) {
        std::string more(kHTTPTail, '\0');
        auto [n, err] = rw->Read({reinterpret_cast<uint8_t*>(more.data()), more.size()});
        more.resize(n);
        logging::Errorf("RPC(%s): received HTTP response instead of authentication packet:\n%s%s", *this,
                        std::string_view(reinterpret_cast<const char*>(pre), sizeof pre), more);
        return errUnexpectedHTTP();
      }
      logging::Errorf("RPC(%s): bad length checksum before authentication: %#x %#x %#x", *this, h, d, k);
      return errLengthChecksum();
    }
    // The header part is bounded whatever the flag; without the flag no
    // frame may carry data.
    if (h > kMaxPreAuthHeader || (!failureStatusOn && d != 0)) {
      logging::Errorf("RPC(%s): invalid packet size before authentication: %#x %#x", *this, h, d);
      return errMissingAuth();
    }
    buffer hb;
    if (core::Error err = readBody(*rw, hb, h, false)) {
      buffree(hb);
      return unreachableStatus(err);
    }
    RPC_Response resp;
    const bool parsed = resp.ParseFromArray(hb.data(), static_cast<int>(hb.size()));
    buffree(hb);
    if (!parsed) {
      logging::Errorf("RPC(%s): unmarshal before authentication: %v", *this,
                      core::New("proto: cannot parse invalid wire-format data"));
      return errMissingAuth();
    }
    if (failureStatusOn && resp.type() == RPC_Request::CONNECTION_FAILURE_STATUS) {
      if (d > kMaxFailureStatus) {
        logging::Errorf("RPC(%s): invalid packet size before authentication: %#x %#x", *this, h, d);
        return errMissingAuth();
      }
      buffer db;
      if (core::Error err = readBody(*rw, db, d, false)) {
        buffree(db);
        return unreachableStatus(err);
      }
      auto status = std::make_shared<ConnectionFailureStatus>();
      if (!status->ParseFromArray(db.data(), static_cast<int>(db.size()))) {
        logging::Errorf("cannot unmarshal connection failure status: %v",
                        core::New("proto: cannot parse invalid wire-format data"));
      }
      buffree(db);
      connectionFailureStatus = std::move(status);
      return errTotalConnectionFailureStatus();
    }
    if (d != 0) {
      logging::Errorf("RPC(%s): invalid packet size before authentication: %#x %#x", *this, h, d);
      return errMissingAuth();
    }
    if (resp.type() == RPC_Request::HEALTH_CHECK) continue;
    logging::Errorf("RPC(%s): unexpected packet before authentication: %v", *this, resp.ShortDebugString());
    return errMissingAuth();
  }
}

core::Error authIO::ReadAuth(RPC_AuthMessage& msg) { return conn.ReadAuth(msg); }

core::Error authIO::WriteAuth(const RPC_AuthMessage& msg) { return conn.WriteAuth(msg); }

namespace internal {
size_t authBodyCapacityAtFailureForTest() { return authBodyCapacityAtFailure().load(); }
}  // namespace internal

}  // namespace rpc
