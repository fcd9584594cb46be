// Fuzz target of the stream receive path: a peer's stream messages (each a
// stream header, or a response header in the legacy form, and a payload)
// handed to a client or server stream and taken by the application into a
// plain message or a legacy result container. Never crashes or blocks, and
// once the stream reports that nothing more is to be expected, its receiving
// half is closed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/context.h"
#include "net/rpc/call.h"
#include "net/rpc/conn.h"
#include "net/rpc/bdp_estimator.h"
#include "net/rpc/client_conn.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"
#include "net/rpc/stream.h"
#include "net/rpc/stream.pb.h"
#include "net/rpc/wire_message.h"
#include "rillettest/echo.pb.h"
#include "rillettest/legacy.pb.h"

namespace {

// Takes `n` bytes off the front of `in`; fewer at its end.
std::span<const uint8_t> take(std::span<const uint8_t>& in, size_t n) {
  n = std::min(n, in.size());
  std::span<const uint8_t> out = in.first(n);
  in = in.subspan(n);
  return out;
}

size_t lengthOf(std::span<const uint8_t>& in) {
  std::span<const uint8_t> b = take(in, 2);
  return b.size() < 2 ? 0 : (size_t{b[0]} << 8 | b[1]);
}

rpc::messagePtr frameOf(std::span<const uint8_t> payload) {
  rpc::messagePtr m = rpc::msgalloc(static_cast<int64_t>(payload.size()));
  if (!payload.empty()) {
    std::memcpy(m->buf.data(), payload.data(), payload.size());
    m->pay = rpc::byteView::of(m->buf, 0, payload.size());
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const rillettest::LegacyItem* item = &rillettest::LegacyItem::default_instance();
  static rpc::StreamDesc* sd = [] {
    rpc::InitRpc();
    auto* desc = new rpc::StreamDesc();
    desc->ServerMessageType = item;
    desc->LegacyResultType = &rillettest::LegacyResult::default_instance();
    return desc;
  }();
  static rpc::conn* wire = [] {
    auto* c = new rpc::conn();
    c->enableBdpEstimator(0);
    c->bdpEstimator->TestOnlySetBdpEstimate(1 << 20);
    return c;
  }();
  std::span<const uint8_t> in(data, size);
  const std::span<const uint8_t> mode = take(in, 1);
  if (mode.empty()) return 0;
  const bool server = (mode[0] & 1) != 0;
  const bool legacyResult = (mode[0] & 2) != 0;

  // A client call's channel, which the call only holds here.
  static auto* channel = new std::shared_ptr<rpc::ClientConn>(rpc::ClientConn::New());
  rpc::Call call = server ? rpc::Call::ForServer(core::Context::Background())
                          : rpc::Call::ForClient(channel->get(), core::Context::Background());
  call.sd = sd;
  call.conn = wire;
  auto stream = std::make_shared<rpc::streamImpl>(call, server);
  call.bidiStream = stream;
  stream->serverReady = true;
  stream->tokenUnit = rpctypes::TokenUnitByteGrace;
  stream->useTokens = true;
  stream->peerUseTokens = true;
  stream->maxClientTokens = stream->maxServerTokens = 1 << 16;
  stream->clientUseAutoFlowControl = stream->serverUseAutoFlowControl = (mode[0] & 4) != 0;
  if (legacyResult) stream->streamType = item;

  bool done = false;
  while (!in.empty() && !done) {
    const std::span<const uint8_t> hdr = take(in, lengthOf(in));
    const std::span<const uint8_t> pay = take(in, lengthOf(in));
    rpc::StreamHeader h;
    if (!hdr.empty() && hdr[0] == 0xff) {
      // A response in the legacy form, or with a stream header of its own.
      RPC_Response resp;
      if (!resp.ParseFromArray(hdr.data() + 1, static_cast<int>(hdr.size() - 1))) continue;
      std::lock_guard lock(call.mu);
      h = call.streamingResponse(resp);
    } else if (!h.ParseFromArray(hdr.data(), static_cast<int>(hdr.size()))) {
      continue;
    }
    if (server) {
      done = stream->recvIncoming(h, frameOf(pay));
    } else {
      std::lock_guard lock(call.mu);
      done = stream->recvIncoming(h, frameOf(pay));
    }
    // Takes what is queued; never waits for more.
    for (;;) {
      {
        std::lock_guard lock(stream->mu);
        if (stream->recv.empty()) break;
      }
      rillettest::LegacyContainer container;
      rillettest::Chunk chunk;
      google::protobuf::Message* target = legacyResult ? static_cast<google::protobuf::Message*>(&container) : &chunk;
      (void)stream->RecvProto(target);
    }
  }
  // Once done, a receiver is never left waiting.
  std::lock_guard lock(stream->mu);
  if (done && !stream->recvClosed) std::abort();
  return 0;
}
