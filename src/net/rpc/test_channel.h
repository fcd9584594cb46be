// For tests: the channel of a client call whose operations use the channel
// only to count the call; it is never dialled or closed, and lives as long
// as the test program.
#pragma once

#include "net/rpc/client_conn.h"

namespace rpc {

inline ClientConn* const kTestChannel = new ClientConn();

}  // namespace rpc
