// Listening and connected sockets of the test peers, on plain system calls:
// 127.0.0.1 port 0 or a Unix-domain socket path. A socket that cannot be
// made ends the test process with the reason, naming `who`.
#pragma once

#include <string>
#include <string_view>

namespace rillet {

// A socket listening on 127.0.0.1, port 0; `address` gets "127.0.0.1:<port>".
int listenLoopback(int backlog, std::string& address, std::string_view who);
// A socket listening at `path`.
int listenUnix(const std::string& path, int backlog, std::string_view who);
// A socket connected to `address` of `network` ("tcp": "127.0.0.1:<port>";
// "unix": a path); a TCP socket's local port goes to `localPort`.
int connectLoopback(std::string_view network, const std::string& address, int* localPort = nullptr);

}  // namespace rillet
