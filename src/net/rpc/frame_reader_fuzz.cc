// Fuzz target of the frame reader: a peer's byte stream read frame by frame
// (both stages, request and response headers) on a connection without
// security, until the first failure. Never crashes; a frame read whole never
// claims more bytes than the stream held, and a success carries a payload
// inside its own buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "core/clock.h"
#include "net/rpc/conn.h"
#include "net/rpc/frame_reader.h"
#include "net/rpc/fuzz_stream.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    rpc::InitRpc();
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const bool response = (data[0] & 1) != 0;
  rpc::fuzzing::inputStream in;
  in.rest = {data + 1, size - 1};
  const netaddr::Addr none;
  rpc::conn c;
  c.rw = std::make_unique<rpc::connReadWriteWatcher>(in, in, none, none, core::Now());
  c.AuthInfo = rpc::noClientAuthInfo("");
  int64_t consumed = 0;
  for (;;) {
    RPC_Request rq;
    RPC_Response rs;
    google::protobuf::MessageLite* hdr = response ? static_cast<google::protobuf::MessageLite*>(&rs) : &rq;
    rpc::readRPCReq r = rpc::startReadRPC(c, hdr);
    consumed += r.n;
    auto [m, err] = rpc::finishReadRPC(c, r);
    if (err) {
      if (m != nullptr || r.msg != nullptr) std::abort();
      break;
    }
    if (consumed > static_cast<int64_t>(size - 1)) std::abort();
    const uint8_t* begin = m->zbuf.present() && m->pay.data >= m->zbuf.data() &&
                                   m->pay.data <= m->zbuf.data() + m->zbuf.capacity()
                               ? m->zbuf.data()
                               : m->buf.data();
    const size_t cap = begin == m->buf.data() ? m->buf.capacity() : m->zbuf.capacity();
    if (m->pay.size > 0 && (m->pay.data < begin || m->pay.data + m->pay.size > begin + cap)) std::abort();
    rpc::msgfree(m);
  }
  return 0;
}
