// What a raw client sends before its first call to the loopback server: the
// upgrade request (wire protocol 1.9) and its channel options frame.
#pragma once

#include <cstdint>
#include <string>

#include "net/rpc/rpc.pb.h"
#include "testing/rillet/frame_codec.h"
#include "testing/rillet/test_security.h"

namespace rillet {

// The header of a channel options frame.
inline RPC_Request channelOptionsHeader() {
  RPC_Request hdr;
  hdr.set_type(RPC_Request::CHANNEL_OPTIONS);
  hdr.set_id(0);
  return hdr;
}

// A client's first options: `maxFormat` is the highest payload format it reads.
inline RPC_ClientChannelOptions firstClientOptions(int32_t maxFormat) {
  RPC_ClientChannelOptions opts;
  opts.set_sequence_number(0);
  opts.mutable_max_payload_format()->set_max_format(maxFormat);
  return opts;
}

// The options name `maxFormat` as the highest payload format the client reads.
inline std::string clientStart(int32_t maxFormat) {
  std::string start = "GET /___rPc_sWiTcH___ HTTP/1.0\nX-Velmor-RpcProtocolVersion: 1.9\n\n";
  testSecurity sec;
  return start + encodeFrame(0, channelOptionsHeader(), firstClientOptions(maxFormat).SerializeAsString(), "", sec);
}

}  // namespace rillet
