// The RPC core's fixed status values: each is made once during the core's
// start-up and compared by identity, so every accessor answers the same
// error object each time.
#pragma once

#include "core/error.h"

namespace rpc {

// Channel states (code Unreachable).
const core::Error& statusClosing();        // "RPC Client is closing"
// A backend connection whose address left the channel (an address update
// dropped it) and that closed once its last call ended: the channel itself
// stays open. Temporary, as the closing status is: an attempt that lands on
// such a connection is resent.
const core::Error& statusRetired();        // "backend connection retired"
const core::Error& statusLameduck();       // "server is in lame-duck mode"
const core::Error& statusNoConnections();  // "no connections available"
// A call's end without a message: codes DeadlineExceeded and Canceled.
const core::Error& deadlineExceeded();
const core::Error& canceled();

// Wire-protocol failures (code Unreachable).
const core::Error& errChecksum();
const core::Error& errMissingAuth();
const core::Error& errMissingChecksum();
const core::Error& errUnexpectedAuth();
const core::Error& errLengthChecksum();
const core::Error& errAuthTooLong();
const core::Error& errMessageTooLong();
const core::Error& errUnexpectedHTTP();
const core::Error& errTotalConnectionFailureStatus();

// A channel dialled without the security layer: the client's error (code
// ClientError), its server-error copy (ServerError; nothing uses it) and the
// connection's (UnknownError), all with the same message.
const core::Error& errNoClientSecurity();
const core::Error& errNoServerSecurity();
const core::Error& errNoSecurity();

// For service implementations: canonical code UNIMPLEMENTED, "unimplemented".
const core::Error& ErrUnimplemented();

}  // namespace rpc
