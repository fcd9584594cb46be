// The kernel's TCP statistics of a connection's socket.
#pragma once

#include <netinet/tcp.h>

#include <optional>

#include "net/base/rawconn/rawconn.h"
#include "net/rpc/rpcstats/rpcstats.h"

namespace rpc {

// The kernel record's fields, one to one; Congestion stays empty.
rpcstats::TCPInfo tcpInfoFromUnix(const tcp_info& info);

// TCP_INFO and TCP_CONGESTION of the socket, read on a duplicate of its
// descriptor that is closed before returning; absent on any failure (no
// socket, not TCP, a closed connection), with nothing logged.
std::optional<rpcstats::TCPInfo> readTCPInfo(rawconn::Conn& conn);

}  // namespace rpc
