// The test security layer: HMAC-SHA256 signatures, a keystream transform for
// encryption, and tokens that carry a user name and its HMAC.
#include "testing/rillet/test_security.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <mutex>
#include <utility>

#include "core/format.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/security_registry.h"

namespace rillet {
namespace {

// Gives the RPC core a working AuthInfo whose signatures, ciphertexts and tokens depend only on
// the key, so two instances built alike can check and undo each other's output. A handshake swaps
// one RPC_AuthMessage each way through AuthIO; after it, Sign, Verify, Encrypt and Decrypt keep no
// state between calls. Signatures and delegation tokens both rest on mac. Client handshakes also
// append to one process-wide log under a mutex, which takeClientHandshakes empties.
constexpr std::string_view kTokenPrefix = "rillet-token:";

// The i-th 32-byte block of the keystream: SHA-256 of the key and i.
void keystreamBlock(std::string_view key, uint64_t i, unsigned char out[SHA256_DIGEST_LENGTH]) {
  std::string input(key);
  // Appends i as eight bytes, lowest first, so the hash input does not depend on the machine's
  // byte order: 258 goes in as 02 01 and six zeros.
  for (int b = 0; b < 8; ++b) input.push_back(static_cast<char>(i >> (8 * b)));
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), out);
}

// XOR with the keystream: its own inverse.
void transform(std::string_view key, std::string& dst, std::string_view in) {
  // Output starts after what dst already holds, and those earlier bytes stay as they are.
  const size_t at = dst.size();
  dst.append(in);
  unsigned char block[SHA256_DIGEST_LENGTH];
  for (size_t i = 0; i < in.size(); ++i) {
    // A new block is needed at every 32nd byte: byte 40 uses block 1 at offset 8. The count starts
    // at 0 for each call, so a text must be decrypted from its beginning.
    if (i % SHA256_DIGEST_LENGTH == 0) keystreamBlock(key, i / SHA256_DIGEST_LENGTH, block);
    dst[at + i] = static_cast<char>(dst[at + i] ^ block[i % SHA256_DIGEST_LENGTH]);
  }
}

struct handshakeLog {
  std::mutex mu;
  std::vector<offeredIO> offers;
};

// The log is never destroyed, so a handshake still running while statics are torn down can use it.
handshakeLog& clientHandshakes() {
  static auto* log = new handshakeLog;
  return *log;
}

}  // namespace

std::vector<offeredIO> takeClientHandshakes() {
  handshakeLog& log = clientHandshakes();
  std::lock_guard lock(log.mu);
  return std::exchange(log.offers, {});
}

core::Error testSecurity::ClientHandshake(rpc::AuthIO& io) {
  {
    // The inner scope drops the lock before the packets are exchanged, so a slow peer does not
    // hold up other handshakes. Recording first also keeps the offers of handshakes that fail.
    handshakeLog& log = clientHandshakes();
    std::lock_guard lock(log.mu);
    // The values are matched to offeredIO's fields by position, so both orders must change
    // together.
    log.offers.push_back({io.Target(), io.SecurityInfo(), io.ServerAuthorizationPolicy(),
                          io.SecureWrapperCryptoOptions(), io.AdvertisePSP(), io.AdvertiseUdsPassthrough()});
  }
  RPC_AuthMessage hello;
  hello.set_session_id(kTestSessionID);
  hello.set_protocol(protocol_);
  hello.set_token("hello " + io.Target());
  if (core::Error err = io.WriteAuth(hello)) return err;
  RPC_AuthMessage reply;
  if (core::Error err = io.ReadAuth(reply)) return err;
  // Comes before the protocol check because a refusal carries the server's own protocol, and the
  // mismatch error would hide the server's reason.
  if (reply.has_error_detail()) return core::Errorf("testsec: server refused: %s", reply.error_detail());
  if (reply.protocol() != protocol_ || reply.session_id() != kTestSessionID) {
    return core::Errorf("testsec: unexpected answer for %s: %s", protocol_, reply.protocol());
  }
  return {};
}

core::Error testSecurity::ServerHandshake(rpc::AuthIO& io) {
  RPC_AuthMessage hello;
  if (core::Error err = io.ReadAuth(hello)) return err;
  RPC_AuthMessage reply;
  reply.set_session_id(kTestSessionID);
  reply.set_protocol(protocol_);
  if (hello.protocol() != protocol_) {
    // The refusal is sent before returning so that the client learns the reason; the write's
    // result is dropped because the handshake fails either way.
    reply.set_error_detail("testsec: protocol " + hello.protocol() + " not served");
    (void)io.WriteAuth(reply);
    return core::Errorf("testsec: client asked for %s", hello.protocol());
  }
  reply.set_token("welcome");
  return io.WriteAuth(reply);
}

testSecurity::testSecurity(std::string protocol, std::string key)
    : protocol_(std::move(protocol)), key_(std::move(key)), peer_(FixedPeer()) {}

rpctypes::Peer testSecurity::FixedPeer() {
  rpctypes::Peer p;
  p.User = "rillet-test-user";
  p.Job = "rillet-test-job";
  return p;
}

std::string testSecurity::mac(std::string_view text) const {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC sets len to the digest's length, 32 for SHA-256, which must stay equal to kSignatureLen.
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

core::Error testSecurity::Sign(std::string& dst, std::string_view text) {
  dst += mac(text);
  return {};
}

core::Error testSecurity::Verify(std::string_view signature, std::string_view text) {
  if (signature != mac(text)) return core::New("testsec: bad signature");
  return {};
}

core::Error testSecurity::Encrypt(std::string& dst, std::string_view plaintext) {
  transform(key_, dst, plaintext);
  return {};
}

core::Error testSecurity::Decrypt(std::string& dst, std::string_view ciphertext) {
  transform(key_, dst, ciphertext);
  return {};
}

core::Result<std::string> testSecurity::DelegationToken(const rpctypes::Peer& peer) {
  // Only the user travels in the token. For user "ann" it is 13 bytes of prefix, 3 of name and 32
  // of raw HMAC, 48 in all.
  const std::string body = std::string(kTokenPrefix) + peer.User;
  return body + mac(body);
}

core::Result<rpctypes::Peer> testSecurity::VerifyDelegationToken(std::string_view token) {
  // The length test keeps the subtraction below from wrapping and leaves at least the whole prefix
  // in body. A 48-byte token splits into a 16-byte body and a 32-byte HMAC.
  if (token.size() < kTokenPrefix.size() + kSignatureLen || !token.starts_with(kTokenPrefix)) {
    return core::New("testsec: malformed delegation token");
  }
  const std::string_view body = token.substr(0, token.size() - kSignatureLen);
  if (token.substr(body.size()) != mac(body)) return core::New("testsec: bad delegation token");
  rpctypes::Peer p;
  p.User = std::string(body.substr(kTokenPrefix.size()));
  return p;
}

void RegisterTestSecurity(std::string_view protocol, const std::vector<uint32_t>& versions) {
  // The callbacks outlive this call, so each captures its own copy of the name rather than the
  // caller's view.
  const std::string name(protocol);
  for (uint32_t v : versions) {
    rpc::RegisterSecurity(name, v,
                          {.InitSecurity = [name](rpc::AuthIO&) -> std::pair<std::unique_ptr<rpc::AuthInfo>, core::Error> {
                             return {std::unique_ptr<rpc::AuthInfo>(std::make_unique<testSecurity>(name)), core::Error()};
                           },
                           .SecurityInfo = [name] { return "testsec:" + name; },
                           .Enabled = [] { return true; }});
  }
}

}  // namespace rillet
