// The wire connection: one open socket carrying frames, with its buffered
// reader, the read-write watcher, the batched writer, the addresses, the
// connection-wide context, its entry in the connection monitor and its
// security layer. The health checker and the bandwidth estimator join it
// with the connection's checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "net/base/netaddr/netaddr.h"
#include "net/base/netmon/netmon.h"
#include "net/base/netqos/netqos.h"
#include "net/rpc/auth_info.h"
#include "net/rpc/batched_writer.h"
#include "net/rpc/conn_watcher.h"
#include "net/rpc/health_checker.h"
#include "net/rpc/socket.h"
#include "net/rpc/wire_message.h"

class RPC_ServerChannelOptions;
namespace rpcstats {
class ServerConnStatus;
}

namespace rpc {

class ConnectionFailureStatus;

struct connInitParams {
  rpc::side side;
  std::unique_ptr<bufferedReader> reader;
  std::unique_ptr<netSocket> fd;
  netaddr::Addr laddr;
  netaddr::Addr raddr;
  std::string tag;
  std::unique_ptr<AuthInfo> ai;
  netqos::Class qos;
  bool serverRequiresPackageNames = false;
  bool streamingOmbrox = false;
  bool allowFlowControl = false;
};

struct lameduckState {
  bool mode = false;
  int64_t seq = 0;
};

class bdpEstimator;

// Frames written without a waiting caller that a connection holds unwritten
// before it drops answers to its peer's pings: a few round trips' worth.
inline constexpr size_t kMaxUnwrittenAnswers = 64;

class conn final : public healthCheckable {
 public:
  // Both out of line: the estimator is only declared here.
  conn();
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;
  ~conn();

  // Fills the connection from p; called once, before anything else.
  void init(connInitParams p);
  // Releases the connection: cancels its context, closes the socket and
  // deletes its monitor entry. Also after a failed handshake.
  void close();

  // The host of the remote address: "<nil>" without one, the whole text when
  // it has no port.
  std::string Addr() const;
  // "rpc.conn(client, 10.0.0.1:80, tag)"; "rpc.conn(nil)" without a remote
  // address.
  std::string String() const override;
  // The security protocol in force; empty below wire version 7.
  std::string protocol();

  // The watcher's last read and write (whole seconds); zero times without a
  // watcher.
  healthState healthCheckState() override;
  // A header-only frame of request type `type` from the pre-serialised
  // headers of this side (a server counts it), written without waiting. A
  // type outside 0 to 10 ends the process.
  void sendHealthCheck(int32_t type) override;

  // Bandwidth-delay-product estimation. Turns it on with the ceiling
  // `ceiling`, or raises the ceiling when it is on.
  void enableBdpEstimator(uint64_t ceiling);
  // The receive window streams size themselves to. Estimation must be on: a
  // call without it is an internal fault (FATAL record).
  uint64_t getTargetFlowControlWindow();
  // Called by the reader after it counted a response: when it is time, starts
  // a ping and writes it from a task of its own, so the reader never waits.
  void maybeSendBdpPingMessage();
  // Writes a header-only BDP_PING, or BDP_PING_ACK when `ack`, without
  // waiting for the socket write.
  void sendBdpPingMessage(bool ack);
  // A header-only frame of request type `type` (0 to 10) from this side's
  // pre-serialised headers, written without waiting. An answer to a peer's
  // ping (HEALTH_CHECK_RESPONSE, BDP_PING_ACK) is dropped while
  // kMaxUnwrittenAnswers frames wait unwritten.
  void writeHeaderOnly(int32_t type);

  // Writes one pre-authentication packet in one write. A message that
  // cannot be serialised fails unchanged; a packet above 2147483647 bytes
  // is errAuthTooLong; a write error carries Unreachable.
  core::Error WriteAuth(const RPC_AuthMessage& msg);
  // Reads the next pre-authentication packet into rx, skipping health-check
  // frames. Any other frame fails: a connection failure status (with the
  // flag rpc_opt_in_client_connection_failure_status) is kept in
  // connectionFailureStatus and gives errTotalConnectionFailureStatus. Every
  // error it makes carries Unreachable; a message that does not parse fails
  // unchanged.
  core::Error ReadAuth(RPC_AuthMessage& rx);

  // Applies server options to the connection under mu (all but the payload
  // format ceiling; stale options change nothing); the remote label set, or
  // empty.
  std::string recvServerOptions(const RPC_ServerChannelOptions& o);

  // The security layer's operations, forwarded.
  std::pair<CheckCallResult, core::Error> CheckCall(const InboundCall* call, std::string_view service,
                                                    const CallDesc* desc, bool usageReported) {
    return AuthInfo->CheckCall(call, service, desc, usageReported);
  }
  core::Error ClientHandshake(AuthIO& io) { return AuthInfo->ClientHandshake(io); }
  core::Error Decrypt(std::string& dst, std::string_view ciphertext) { return AuthInfo->Decrypt(dst, ciphertext); }
  core::Error DecryptWithPeer(std::string& dst, std::string_view ciphertext, int64_t size, const rpctypes::Peer& p) {
    return AuthInfo->DecryptWithPeer(dst, ciphertext, size, p);
  }
  core::Result<std::string> DelegationToken(const rpctypes::Peer& p) { return AuthInfo->DelegationToken(p); }
  core::Error Encrypt(std::string& dst, std::string_view plaintext) { return AuthInfo->Encrypt(dst, plaintext); }
  rpctypes::Peer* MutableRemotePeer() { return AuthInfo->MutableRemotePeer(); }
  std::string NextProtocol() { return AuthInfo->NextProtocol(); }
  std::string Protocol() { return AuthInfo->Protocol(); }
  rpctypes::Peer RemotePeer() { return AuthInfo->RemotePeer(); }
  core::Error ServerHandshake(AuthIO& io) { return AuthInfo->ServerHandshake(io); }
  uint64_t SessionID() { return AuthInfo->SessionID(); }
  core::Error Sign(std::string& dst, std::string_view text) { return AuthInfo->Sign(dst, text); }
  int64_t SignatureLen() { return AuthInfo->SignatureLen(); }
  bool UpgradeSecurityLevelToPrivacy(bool signedOnly) { return AuthInfo->UpgradeSecurityLevelToPrivacy(signedOnly); }
  core::Error Verify(std::string_view signature, std::string_view text) { return AuthInfo->Verify(signature, text); }
  core::Result<rpctypes::Peer> VerifyDelegationToken(std::string_view t) { return AuthInfo->VerifyDelegationToken(t); }

  rpc::side side;
  std::unique_ptr<connReadWriteWatcher> rw;
  // Every frame of the connection goes through it; closed with the
  // connection.
  rpc::writerList writerList;
  // Closed with the connection.
  rpc::healthChecker healthChecker;
  std::unique_ptr<bufferedReader> r;
  std::unique_ptr<netSocket> fd;
  netaddr::Addr laddr, raddr;
  std::string tag;
  bool streamingOmbrox = false;
  std::shared_ptr<rpc::AuthInfo> AuthInfo;
  int32_t wireProtocol = 0;  // RPC_WireProtocolVersion::VERSION
  netmon::EntryPtr netmonEntry;
  netqos::Class effectiveQOS;
  core::Context ctx = core::Context::Background();
  core::CancelFunc cancelCtx;
  std::mutex mu;
  int64_t sendSeq = 0;     // under mu
  int64_t recvSeq = -1;    // under mu
  bool sentVersion = false;  // under mu
  lameduckState serverLameduck;  // under mu
  bool serverRequiresPackageNames = false;
  bool allowFlowControl = false;
  double serverDependencyLayer = 0;
  bool sendResponseExtensionsOnAbortedStream = false;
  std::shared_ptr<ConnectionFailureStatus> connectionFailureStatus;
  std::atomic<int32_t> maxSupportedCompressionFormat{0};
  std::atomic<bool> alreadyReportedUsage{false};
  std::atomic<bool> bdpEstimatorEnabled{false};
  // Made once under mu, before bdpEstimatorEnabled is set. Last, so that it
  // (and the task writing its ping) goes before the rest of the connection.
  std::unique_ptr<rpc::bdpEstimator> bdpEstimator;
};

// The core's AuthIO: the connection's operations and the channel's facts.
class authIO final : public AuthIO {
 public:
  authIO(rpc::conn& c, std::string target, std::string securityInfo,
         std::shared_ptr<const server_authz::UnrestrictedClientPolicy> policy,
         std::shared_ptr<const security_narv_l2::SecureWrapperCryptoOptions> cryptoOptions, bool advertisePSP,
         bool advertiseUdsPassthrough)
      : conn(c), target(std::move(target)), securityInfo(std::move(securityInfo)),
        serverAuthorizationPolicy(std::move(policy)), secureWrapperCryptoOptions(std::move(cryptoOptions)),
        advertisePSP(advertisePSP), advertiseUdsPassthrough(advertiseUdsPassthrough) {}

  std::string Addr() override { return conn.Addr(); }
  bool AdvertisePSP() override { return advertisePSP; }
  bool AdvertiseUdsPassthrough() override { return advertiseUdsPassthrough; }
  core::Error ReadAuth(RPC_AuthMessage& msg) override;
  const security_narv_l2::SecureWrapperCryptoOptions* SecureWrapperCryptoOptions() override {
    return secureWrapperCryptoOptions.get();
  }
  std::string SecurityInfo() override { return securityInfo; }
  const server_authz::UnrestrictedClientPolicy* ServerAuthorizationPolicy() override {
    return serverAuthorizationPolicy.get();
  }
  std::string Target() override { return target; }
  core::Error WriteAuth(const RPC_AuthMessage& msg) override;
  std::string String() const { return conn.String(); }
  healthState healthCheckState() { return conn.healthCheckState(); }
  void sendHealthCheck(int32_t type) { conn.sendHealthCheck(type); }

  rpc::conn& conn;
  const std::string target;
  const std::string securityInfo;
  const std::shared_ptr<const server_authz::UnrestrictedClientPolicy> serverAuthorizationPolicy;
  const std::shared_ptr<const security_narv_l2::SecureWrapperCryptoOptions> secureWrapperCryptoOptions;
  const bool advertisePSP;
  const bool advertiseUdsPassthrough;
};

class Call;
class ServeMux;

namespace internal {
// The capacity of the growing body buffer of the last pre-authentication
// packet whose read failed.
size_t authBodyCapacityAtFailureForTest();
}  // namespace internal

// A server-side connection with its calls (its operations come with the
// server).
struct serverConn {
  rpc::conn conn;
  std::shared_ptr<rpcstats::ServerConnStatus> connStatus;
  ServeMux* mux = nullptr;
  std::mutex mu;
  std::map<uint64_t, Call*> active;  // by request id, under mu
};

}  // namespace rpc
