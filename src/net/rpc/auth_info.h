// The security layer of a wire connection (`AuthInfo`), what the core offers a
// layer during its handshake (`AuthIO`), and `noAuth`, the layer of a
// connection without security, which is every connection of this system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "net/rpc/rpctypes/peer.h"

class RPC_AuthMessage;
namespace security_narv_l2 {
class SecureWrapperCryptoOptions;
}
namespace security_rpc_restrictions {
class PermissionUsageReport;
}
namespace server_authz {
class UnrestrictedClientPolicy;
}

namespace rpc {

// The server's view of an inbound call (built with the server).
class InboundCall;

// The called method as a security layer sees it.
class CallDesc {
 public:
  virtual ~CallDesc();
  virtual std::string Name() const = 0;
  virtual std::string SecurityLabel() const = 0;
  virtual std::string SecurityLevel() const = 0;
};

struct CheckCallResult {
  std::vector<std::string> SecurityTags;
  std::shared_ptr<const security_rpc_restrictions::PermissionUsageReport> PermissionUsageReport;
};

class AuthIO;

// One connection's security layer. Used at once by every thread that packs or
// unpacks the connection's frames: implementations are safe for that. The
// byte operations append their output to `dst`.
class AuthInfo {
 public:
  virtual ~AuthInfo();
  virtual std::pair<CheckCallResult, core::Error> CheckCall(const InboundCall* call, std::string_view service,
                                                            const CallDesc* desc, bool usageReported) = 0;
  virtual core::Error ClientHandshake(AuthIO& io) = 0;
  virtual core::Error Decrypt(std::string& dst, std::string_view ciphertext) = 0;
  virtual core::Error DecryptWithPeer(std::string& dst, std::string_view ciphertext, int64_t decryptedSize,
                                      const rpctypes::Peer& peer) = 0;
  virtual core::Result<std::string> DelegationToken(const rpctypes::Peer& peer) = 0;
  virtual core::Error Encrypt(std::string& dst, std::string_view plaintext) = 0;
  // Null when the layer has no peer to change.
  virtual rpctypes::Peer* MutableRemotePeer() = 0;
  virtual std::string NextProtocol() = 0;
  virtual std::string Protocol() = 0;
  virtual rpctypes::Peer RemotePeer() = 0;
  virtual core::Error ServerHandshake(AuthIO& io) = 0;
  virtual uint64_t SessionID() = 0;
  virtual core::Error Sign(std::string& dst, std::string_view text) = 0;
  virtual int64_t SignatureLen() = 0;
  virtual bool UpgradeSecurityLevelToPrivacy(bool signedOnly) = 0;
  virtual core::Error Verify(std::string_view signature, std::string_view text) = 0;
  virtual core::Result<rpctypes::Peer> VerifyDelegationToken(std::string_view token) = 0;
};

// What the core offers a security layer during its handshake.
class AuthIO {
 public:
  virtual ~AuthIO();
  virtual std::string Addr() = 0;
  virtual bool AdvertisePSP() = 0;
  virtual bool AdvertiseUdsPassthrough() = 0;
  virtual core::Error ReadAuth(RPC_AuthMessage& msg) = 0;
  virtual const security_narv_l2::SecureWrapperCryptoOptions* SecureWrapperCryptoOptions() = 0;
  virtual std::string SecurityInfo() = 0;
  virtual const server_authz::UnrestrictedClientPolicy* ServerAuthorizationPolicy() = 0;
  virtual std::string Target() = 0;
  virtual core::Error WriteAuth(const RPC_AuthMessage& msg) = 0;
};

// The layer of a connection without security: every protecting operation
// logs at ERROR and fails with the stored error; the others answer empty.
class noAuth final : public AuthInfo {
 public:
  noAuth(core::Error err, std::string raddr) : err_(std::move(err)), raddr_(std::move(raddr)) {}

  std::pair<CheckCallResult, core::Error> CheckCall(const InboundCall*, std::string_view, const CallDesc*,
                                                    bool) override {
    return {};
  }
  core::Error ClientHandshake(AuthIO&) override { return {}; }
  core::Error Decrypt(std::string& dst, std::string_view ciphertext) override;
  core::Error DecryptWithPeer(std::string& dst, std::string_view ciphertext, int64_t decryptedSize,
                              const rpctypes::Peer& peer) override;
  core::Result<std::string> DelegationToken(const rpctypes::Peer&) override { return err_; }
  core::Error Encrypt(std::string& dst, std::string_view plaintext) override;
  rpctypes::Peer* MutableRemotePeer() override { return nullptr; }
  std::string NextProtocol() override { return {}; }
  std::string Protocol() override { return {}; }
  rpctypes::Peer RemotePeer() override { return {}; }
  core::Error ServerHandshake(AuthIO&) override { return {}; }
  uint64_t SessionID() override { return 0; }
  core::Error Sign(std::string& dst, std::string_view text) override;
  int64_t SignatureLen() override { return 0; }
  bool UpgradeSecurityLevelToPrivacy(bool) override { return false; }
  core::Error Verify(std::string_view signature, std::string_view text) override;
  core::Result<rpctypes::Peer> VerifyDelegationToken(std::string_view) override { return err_; }

 private:
  const core::Error err_;
  const std::string raddr_;
};

// The client side's layer without security, for the remote address's text.
std::unique_ptr<AuthInfo> noClientAuthInfo(std::string raddr);

}  // namespace rpc
