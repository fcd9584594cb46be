// For tests: the channel of a client call whose operations only test the
// channel for presence.
#pragma once

#include <cstdint>

namespace rpc {

class ClientConn;

inline ClientConn* const kTestChannel = reinterpret_cast<ClientConn*>(uintptr_t{16});

}  // namespace rpc
