// noAuth's protecting operations and the interfaces' anchors.
#include "net/rpc/auth_info.h"

#include "base/log/log.h"
#include "net/rpc/fixed_statuses.h"

namespace rpc {

// Fails each attempt to protect or unprotect bytes on an unsecured connection, mostly with the
// error stored at construction, and leaves the output buffer untouched.
CallDesc::~CallDesc() = default;
AuthInfo::~AuthInfo() = default;
AuthIO::~AuthIO() = default;

// Neither argument is examined, so even an empty signature, which matches SignatureLen() of 0,
// gets err_.
core::Error noAuth::Verify(std::string_view, std::string_view) {
  logging::Errorf("cannot verify packet sent by %s: %s", raddr_, err_);
  return err_;
}

core::Error noAuth::Decrypt(std::string&, std::string_view) {
  logging::Errorf("cannot decrypt packet sent by %s: %s", raddr_, err_);
  return err_;
}

// Unlike its siblings, this neither logs nor returns err_.
core::Error noAuth::DecryptWithPeer(std::string&, std::string_view, int64_t, const rpctypes::Peer&) {
  return core::New("DecryptWithPeer is not implemented");
}

core::Error noAuth::Encrypt(std::string&, std::string_view) {
  logging::Errorf("cannot encrypt packet for %s: %s", raddr_, err_);
  return err_;
}

core::Error noAuth::Sign(std::string&, std::string_view) {
  logging::Errorf("cannot sign packet for %s: %s", raddr_, err_);
  return err_;
}

// Both handshakes of this layer succeed, so errNoClientSecurity() surfaces only at a later
// operation.
std::unique_ptr<AuthInfo> noClientAuthInfo(std::string raddr) {
  return std::make_unique<noAuth>(errNoClientSecurity(), std::move(raddr));
}

}  // namespace rpc
