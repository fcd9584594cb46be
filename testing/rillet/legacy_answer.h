// For tests of legacy streams: the scripted fake server's answer to one
// request, two chunks ("one", "two") and then, when given, the final
// response.
#pragma once

#include <optional>

#include "net/rpc/rpc.pb.h"
#include "rillettest/echo.pb.h"
#include "testing/rillet/fake_server.h"

namespace rillet {

// Answers the first request of the session with the two chunks, then with
// `last` (its ID and type set here, final unless it says otherwise, no
// payload) when given; then waits for the client to close.
inline void answerTwoChunks(fakeSession& s, std::optional<RPC_Response> last) {
  if (!s.readRequest().ok() || s.sendUpgradeOK(4)) return;
  for (;;) {
    core::Result<decodedFrame> f = s.readFrame(RPC_Request());
    if (!f.ok()) return;
    RPC_Request hdr;
    if (!hdr.ParseFromString(f->header) || hdr.type() != RPC_Request::REQUEST) continue;
    RPC_Response resp;
    resp.set_type(RPC_Request::REQUEST);
    resp.set_id(hdr.id());
    resp.set_final_response(false);
    for (const char* data : {"one", "two"}) {
      rillettest::Chunk chunk;
      chunk.set_data(data);
      if (s.sendFrame(0, resp, chunk.SerializeAsString())) return;
    }
    if (last.has_value()) {
      last->set_type(RPC_Request::REQUEST);
      last->set_id(hdr.id());
      if (!last->has_final_response()) last->set_final_response(true);
      if (s.sendFrame(0, *last, "")) return;
    }
    s.awaitClose();
    return;
  }
}

}  // namespace rillet
