// The fixed status values, made on first use; the core's start-up makes them
// at their places in its order.
#include "net/rpc/fixed_statuses.h"

#include <string_view>

#include "net/rpc/rpcstatus/rpcstatus.h"
#include "util/status/code.h"
#include "util/status/status.h"

namespace rpc {
namespace {

// Shared by the three missing-security errors below, which differ only in their code.
constexpr std::string_view kNoSecurityMessage =
    "Security is required: make a channel with rpcprod.Dial, which links the security component, not rpc.Dial.";

// Never destroyed: calls may still end while static destructors run.
const core::Error& rpcError(rpcstatus::Code code, std::string_view message) {
  // Each call allocates a new object, so an accessor has to keep the reference in a function-local
  // static. Calling this on every use would give a different identity each time.
  return *new core::Error(rpcstatus::New(code, message).Err());
}

}  // namespace

const core::Error& statusClosing() {
  // The static is initialised once even if several threads make the first call together, so all
  // callers get the same object. The accessors below work the same way.
  static const core::Error& err = rpcError(rpcstatus::Unreachable, "RPC Client is closing");
  return err;
}

const core::Error& statusRetired() {
  // Has the same code as the closing status, so telling the two apart takes the object or the
  // message, not the code.
  static const core::Error& err = rpcError(rpcstatus::Unreachable, "backend connection retired");
  return err;
}

const core::Error& statusLameduck() {
  static const core::Error& err = rpcError(rpcstatus::Unreachable, "server is in lame-duck mode");
  return err;
}

const core::Error& statusNoConnections() {
  static const core::Error& err = rpcError(rpcstatus::Unreachable, "no connections available");
  return err;
}

const core::Error& deadlineExceeded() {
  static const core::Error& err = rpcError(rpcstatus::DeadlineExceeded, "");
  return err;
}

const core::Error& canceled() {
  static const core::Error& err = rpcError(rpcstatus::Canceled, "");
  return err;
}

const core::Error& errChecksum() {
  // Used by startUnpackRPC both for a sum that does not match and for a header part too short to
  // hold its checksum prefix.
  static const core::Error& err = rpcError(rpcstatus::Unreachable, "header/payload checksum mismatch");
  return err;
}

const core::Error& errMissingAuth() {
  static const core::Error& err = rpcError(rpcstatus::Unreachable, "missing expected auth message");
  return err;
}

const core::Error& errMissingChecksum() {
  static const core::Error& err = rpcError(rpcstatus::Unreachable, "packet missing checksum");
  return err;
}

const core::Error& errUnexpectedAuth() {
  // The frame reader's answer to a preamble whose hash fails and whose two lengths are both
  // 0xFFFFFFFF.
  static const core::Error& err = rpcError(rpcstatus::Unreachable, "unexpected auth message");
  return err;
}

const core::Error& errLengthChecksum() {
  // Means that the preamble's hash does not match its lengths, so the end of the frame is unknown
  // too.
  static const core::Error& err = rpcError(rpcstatus::Unreachable, "header lengths corrupted");
  return err;
}

const core::Error& errAuthTooLong() {
  static const core::Error& err = rpcError(rpcstatus::Unreachable, "auth message too long");
  return err;
}

const core::Error& errMessageTooLong() {
  // For a frame whose two lengths add up to more than maxFrameBody. One within that but above
  // maxPeerMessageSize gets errFrameOverLimit, which names the size.
  static const core::Error& err = rpcError(rpcstatus::Unreachable, "message too long");
  return err;
}

const core::Error& errUnexpectedHTTP() {
  static const core::Error& err = rpcError(rpcstatus::Unreachable, "received HTTP response instead of auth packet");
  return err;
}

const core::Error& errTotalConnectionFailureStatus() {
  static const core::Error& err = rpcError(rpcstatus::Unreachable, "received ConnectionFailureStatus instead of auth packet");
  return err;
}

const core::Error& errNoClientSecurity() {
  static const core::Error& err = rpcError(rpcstatus::ClientError, kNoSecurityMessage);
  return err;
}

const core::Error& errNoServerSecurity() {
  static const core::Error& err = rpcError(rpcstatus::ServerError, kNoSecurityMessage);
  return err;
}

const core::Error& errNoSecurity() {
  static const core::Error& err = rpcError(rpcstatus::UnknownError, kNoSecurityMessage);
  return err;
}

const core::Error& ErrUnimplemented() {
  // Made with the canonical status library and not with rpcError, so its code belongs to the
  // canonical space. The duplicate cache does not keep responses with such errors.
  static const core::Error& err = *new core::Error(status::Error(status::kUnimplemented, "unimplemented"));
  return err;
}

}  // namespace rpc
