// packRPC of level-0 request frames with 256 B, 4 KiB and 64 KiB payloads
// (given as encoded bytes), beside a baseline that does the unavoidable work
// of such a frame directly: serialise the same header with the protobuf
// library, copy the payload behind it and compute zlib's Adler-32 over both,
// in one buffer. The read side: startReadRPC and finishReadRPC of the same
// frames from an in-memory reader, beside parsing the same header with the
// library and Adler-32 over header and payload. Also frames per second
// through writeRPC with early return, the batched writer's hand-off, into a
// socket whose peer discards.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "core/clock.h"
#include "net/rpc/conn.h"
#include "net/rpc/frame_reader.h"
#include "net/rpc/frame_writer.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/rpc_init.h"

namespace {

[[maybe_unused]] const bool kCore = [] {
  rpc::InitRpc();
  return true;
}();

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {256, 4096, 65536}) b->Arg(n);
}

RPC_Request Header() {
  RPC_Request h;
  h.set_type(RPC_Request::REQUEST);
  h.set_id(0x1234567890ULL);
  h.set_method("velmor.storage.Objects.Get");
  h.set_deadline(30.0);
  return h;
}

void BM_PackRPC(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  rpc::conn c;
  RPC_Request h = Header();
  rpc::messagePtr m = rpc::msgalloc(0);
  for (auto _ : state) {
    rpc::writeRPCReq req{.msg = m.get(), .hdr = &h, .payBytes = payload};
    rpc::packedFrame p = rpc::packRPC(c, core::Context::Background(), req, 0, true);
    benchmark::DoNotOptimize(p.frame.data());
  }
  rpc::msgfree(m);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_BaselineFrame(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  RPC_Request h = Header();
  h.set_original_payload_size(static_cast<int32_t>(payload.size()));
  std::string buf(h.ByteSizeLong() + payload.size() + 64, '\0');
  for (auto _ : state) {
    auto* out = reinterpret_cast<uint8_t*>(buf.data());
    if (!h.SerializeToArray(out, static_cast<int>(buf.size()))) state.SkipWithError("serialise");
    const size_t hs = h.GetCachedSize();
    std::memcpy(out + hs, payload.data(), payload.size());
    benchmark::DoNotOptimize(adler32_z(1, out, hs + payload.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A connection whose peer reads and drops everything.
struct discardingConn {
  discardingConn() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    std::unique_ptr<rpc::netSocket> s = std::move(rpc::netSocket::FromFD(fds[0], "unix").value());
    peer = std::move(rpc::netSocket::FromFD(fds[1], "unix").value());
    rpc::connInitParams p;
    p.reader = std::make_unique<rpc::bufferedReader>(*s);
    p.fd = std::move(s);
    p.ai = rpc::noClientAuthInfo("");
    c.init(std::move(p));
    drain = std::thread([this] {
      std::string sink(1 << 16, '\0');
      while (!peer->Read({reinterpret_cast<uint8_t*>(sink.data()), sink.size()}).second) {
      }
    });
  }
  ~discardingConn() {
    c.close();
    drain.join();
  }
  rpc::conn c;
  std::unique_ptr<rpc::netSocket> peer;
  std::thread drain;
};

void BM_WriteRPCEarlyReturn(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  discardingConn d;
  RPC_Request h = Header();
  rpc::messagePtr m = rpc::msgalloc(0);
  for (auto _ : state) {
    rpc::writeRPCReq req{.msg = m.get(), .hdr = &h, .payBytes = payload, .earlyReturn = true};
    benchmark::DoNotOptimize(rpc::writeRPC(&d.c, core::Context::Background(), req).n);
  }
  rpc::msgfree(m);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A reader that hands out the same frame again and again.
struct repeatingReader final : rpc::byteReader, rpc::byteWriteCloser {
  std::string frame;
  size_t at = 0;
  std::pair<size_t, core::Error> Read(std::span<uint8_t> out) override {
    const size_t n = std::min(out.size(), frame.size() - at);
    std::memcpy(out.data(), frame.data() + at, n);
    at = (at + n) % frame.size();
    return {n, {}};
  }
  std::pair<size_t, core::Error> Write(std::span<const uint8_t> b) override { return {b.size(), {}}; }
  core::Error Close() override { return {}; }
};

// The level-0 request frame BM_PackRPC makes.
std::string PackedFrame(size_t size) {
  const std::string payload(size, 'x');
  rpc::conn c;
  RPC_Request h = Header();
  rpc::messagePtr m = rpc::msgalloc(0);
  rpc::writeRPCReq req{.msg = m.get(), .hdr = &h, .payBytes = payload};
  rpc::packedFrame p = rpc::packRPC(c, core::Context::Background(), req, 0, true);
  std::string frame(reinterpret_cast<const char*>(p.frame.data()), p.frame.size());
  rpc::msgfree(m);
  return frame;
}

void BM_ReadRPC(benchmark::State& state) {
  repeatingReader in;
  in.frame = PackedFrame(static_cast<size_t>(state.range(0)));
  const netaddr::Addr none;
  rpc::conn c;
  c.rw = std::make_unique<rpc::connReadWriteWatcher>(in, in, none, none, core::Now());
  c.AuthInfo = rpc::noClientAuthInfo("");
  RPC_Request h;
  for (auto _ : state) {
    rpc::readRPCReq r = rpc::startReadRPC(c, &h);
    auto [m, err] = rpc::finishReadRPC(c, r);
    if (err) state.SkipWithError("read");
    benchmark::DoNotOptimize(m->pay.data);
    rpc::msgfree(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_BaselineRead(benchmark::State& state) {
  const std::string frame = PackedFrame(static_cast<size_t>(state.range(0)));
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
  const size_t h = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<size_t>(bytes[3]) << 24;
  RPC_Request parsed;
  for (auto _ : state) {
    parsed.ParseFromArray(bytes + 12 + 5, static_cast<int>(h - 5));
    benchmark::DoNotOptimize(adler32_z(1, bytes + 12 + 5, frame.size() - 12 - 5));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_PackRPC)->Apply(Sizes);
BENCHMARK(BM_BaselineFrame)->Apply(Sizes);
BENCHMARK(BM_ReadRPC)->Apply(Sizes);
BENCHMARK(BM_BaselineRead)->Apply(Sizes);
// A fixed count: the hand-off has no back-pressure, so the queue may grow.
BENCHMARK(BM_WriteRPCEarlyReturn)->Apply(Sizes)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
