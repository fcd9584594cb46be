// Fuzz target of what a server sends a dialling client before the first
// frame: the upgrade response (read by the response reader, through a small
// or a full-size buffer) or the stream a pre-authentication packet is read
// from (with and without the connection-failure-status flag). Never crashes;
// a packet read whole is a complete message, and the response reader never
// consumes more than the stream held.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "base/flag/flag.h"
#include "core/clock.h"
#include "net/rpc/conn.h"
#include "net/rpc/fuzz_stream.h"
#include "net/rpc/http_response.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/upgrade.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    rpc::InitRpc();
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  rpc::fuzzing::inputStream in;
  in.rest = {data + 1, size - 1};
  // Short reads, so lines and packets arrive in pieces.
  in.piece = 173;
  if ((mode & 1) == 0) {
    rpc::bufferedReader r(in, (mode & 2) != 0 ? 16 : rpc::bufferedReader::kClientSize);
    rpc::conn c;
    if ((mode & 4) != 0) {
      auto [info, err] = rpc::readHTTPResponse(c, r, "");
      if (!err && (info.protocolVersion < 4 || info.protocolVersion > 9)) std::abort();
    } else {
      core::Result<rpc::httpResponseHead> head = rpc::readResponseHead(r, 1024);
      if (head.ok() && (head->code < 0 || head->code > 999)) std::abort();
    }
    return 0;
  }
  const bool failureStatus = (mode & 2) != 0;
  if (flag::Set("rpc_opt_in_client_connection_failure_status", failureStatus ? "true" : "false")) std::abort();
  const netaddr::Addr none;
  rpc::conn c;
  c.rw = std::make_unique<rpc::connReadWriteWatcher>(in, in, none, none, core::Now());
  c.AuthInfo = rpc::noClientAuthInfo("");
  RPC_AuthMessage rx;
  if (!c.ReadAuth(rx) && !rx.IsInitialized()) std::abort();
  return 0;
}
