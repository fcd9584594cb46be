// A security layer for tests only: signs with HMAC-SHA256 under a fixed key,
// encrypts with a reversible keyed transform of its own, reports a fixed
// session and peer, and makes and checks delegation tokens. Tests register it
// under a protocol name to exercise the signed and encrypted frame levels;
// the program never links it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/rpc/auth_info.h"

namespace rillet {

inline constexpr uint64_t kTestSessionID = 0x5e55107e57ULL;
inline constexpr size_t kSignatureLen = 32;

class testSecurity final : public rpc::AuthInfo {
 public:
  explicit testSecurity(std::string protocol = "testsec", std::string key = "rillet test key");

  std::pair<rpc::CheckCallResult, core::Error> CheckCall(const rpc::InboundCall*, std::string_view,
                                                         const rpc::CallDesc*, bool) override {
    return {};
  }
  // Writes one pre-authentication packet (the protocol, the session and
  // "hello <target>") and reads the server's answer; an answer with an error
  // detail, another protocol or session fails. Records what io offered.
  core::Error ClientHandshake(rpc::AuthIO& io) override;
  // The mirror: reads the client's packet and answers with "welcome", or
  // with an error detail when the protocol differs.
  core::Error ServerHandshake(rpc::AuthIO& io) override;
  core::Error Decrypt(std::string& dst, std::string_view ciphertext) override;
  core::Error DecryptWithPeer(std::string& dst, std::string_view ciphertext, int64_t,
                              const rpctypes::Peer&) override {
    return Decrypt(dst, ciphertext);
  }
  core::Result<std::string> DelegationToken(const rpctypes::Peer& peer) override;
  core::Error Encrypt(std::string& dst, std::string_view plaintext) override;
  rpctypes::Peer* MutableRemotePeer() override { return &peer_; }
  // The protocol a channel over this layer moves to next.
  std::string NextProtocol() override { return protocol_ + "-next"; }
  std::string Protocol() override { return protocol_; }
  rpctypes::Peer RemotePeer() override { return peer_; }
  uint64_t SessionID() override { return kTestSessionID; }
  core::Error Sign(std::string& dst, std::string_view text) override;
  int64_t SignatureLen() override { return kSignatureLen; }
  bool UpgradeSecurityLevelToPrivacy(bool) override { return upgrade.load(); }
  core::Error Verify(std::string_view signature, std::string_view text) override;
  core::Result<rpctypes::Peer> VerifyDelegationToken(std::string_view token) override;

  // What UpgradeSecurityLevelToPrivacy answers (off at first).
  std::atomic<bool> upgrade{false};

  // The peer every layer reports.
  static rpctypes::Peer FixedPeer();

 private:
  std::string mac(std::string_view text) const;

  const std::string protocol_;
  const std::string key_;
  rpctypes::Peer peer_;
};

// What a client handshake's AuthIO offered.
struct offeredIO {
  std::string target;
  std::string securityInfo;
  const server_authz::UnrestrictedClientPolicy* policy = nullptr;
  const security_narv_l2::SecureWrapperCryptoOptions* cryptoOptions = nullptr;
  bool advertisePSP = false;
  bool advertiseUdsPassthrough = false;
};
// The client handshakes' offers since the last call, in order.
std::vector<offeredIO> takeClientHandshakes();

// Registers the layer under `protocol` for each of `versions`, enabled, with
// the security text "testsec:<protocol>".
void RegisterTestSecurity(std::string_view protocol, const std::vector<uint32_t>& versions);

}  // namespace rillet
