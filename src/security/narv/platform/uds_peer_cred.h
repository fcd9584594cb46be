// The local-socket peer check of the authentication layer: whether the
// process at the other end of a connected Unix-domain socket runs under this
// process's user and group. The RPC core asks it while dialing a Unix socket,
// to decide whether to advertise Unix-socket passthrough in its handshake.
#pragma once

namespace rawconn {
class Conn;
}

namespace platform {

// True only when the peer's user ID and group ID, as the kernel recorded them
// when the connection was made, equal this process's real user and group IDs.
// Never fails: every failure is false, with an INFO record at verbosity 2.
// The caller has checked that `conn` is a Unix-domain connection.
bool VerifyUdsPeerCred(rawconn::Conn& conn);

}  // namespace platform
