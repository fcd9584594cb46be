// For tests: the channel of a client call whose operations use the channel
// only to count the call; it is never dialled or closed, and lives as long
// as the test program.
#pragma once

#include <memory>

#include "net/rpc/client_conn.h"

namespace rpc {

// Owned, as every channel is, through a reference, here one never let go.
inline std::shared_ptr<ClientConn>* const kTestChannelOwner =
    new std::shared_ptr<ClientConn>(ClientConn::New());
inline ClientConn* const kTestChannel = kTestChannelOwner->get();

}  // namespace rpc
