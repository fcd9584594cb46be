// Fuzz target of the status read from a peer's response header: any bytes
// that parse as a header give a status (or none) that is written back and
// read again with the same code and message.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "net/rpc/response_status.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_schemas.h"
#include "net/rpc/rpcstatus/rpcstatus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    rpcstatus::InitRpcStatus();
    rpc::InitRpcSchemas();
    return true;
  }();
  (void)ready;
  RPC_Response header;
  if (!header.ParseFromArray(data, static_cast<int>(size))) return 0;
  const std::optional<status::Status> st = rpc::unmarshalStatus(header);
  if (!st) return 0;
  if (st->ok()) std::abort();
  RPC_Response again;
  rpc::marshalStatus(again, &*st, false);
  const std::optional<status::Status> back = rpc::unmarshalStatus(again);
  if (!back || back->code() != st->code() || back->msg() != st->msg()) std::abort();
  return 0;
}
