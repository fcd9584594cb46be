// One way of making an echo call over loopback: a server and a client of it,
// both in this process. The round-trip benchmark drives every path the same
// way, so their latencies and throughputs compare in one run.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "core/result.h"
#include "rpcroundtrip/roundtrip.pb.h"

namespace rpcroundtrip {

class echoPath {
 public:
  virtual ~echoPath() = default;
  // The name the report gives the path's lines.
  virtual std::string Name() const = 0;
  // One call: sends `request`, waits for the answer and leaves it in `reply`.
  // Called from several threads at once.
  virtual core::Error Echo(const Payload& request, Payload* reply) = 0;
};

// A gRPC server on 127.0.0.1 (a port the kernel picks) serving the echo
// method, and a channel to it: no compression, no security.
core::Result<std::unique_ptr<echoPath>> StartGrpcPath();

// Our loopback server on 127.0.0.1 serving the echo method through the
// schema's service glue, and a channel of our client to it, each call placed
// through the service's client stub: no compression, no security.
core::Result<std::unique_ptr<echoPath>> StartRilletPath();

}  // namespace rpcroundtrip
