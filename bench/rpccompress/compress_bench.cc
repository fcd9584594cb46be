// compressPayload and decompressPayload in BRISKO, brotli and zstd on 4 KiB
// and 64 KiB of structured text, each beside the library called directly with
// the same settings on the same bytes. Every compressing loop first copies the
// payload into its input buffer, as the frame writer's serializer would.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <snappy.h>
#include <zstd.h>

#include <cstring>
#include <string>

#include "core/format.h"
#include "net/rpc/payload_compression.h"
#include "net/rpc/wire_message.h"

namespace {

using rpctypes::PayloadFormat;

// Times compression and decompression through the RPC payload functions and through the codec
// libraries, on generated text of the same sizes. Ours and Direct are the compressing loops,
// OursDecode and DirectDecode the decompressing ones; the benchmarks only choose a format or
// supply a library call. Both decoding loops get their input from Encoded, which uses
// compressPayload, so each pair decodes identical bytes. Throughput counts uncompressed bytes in
// both directions. Payloads handed to compressPayload start kPad bytes into their buffer, and the
// bytes before that offset are not part of the text.
constexpr size_t kPad = 100;

std::string Text(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    // The three fields vary at different rates, so lines are similar but not identical: i = 14
    // gives id 14, bucket perf-1, region eu-west2 and size 518.
    core::AppendF(s, "{\"id\": %d, \"bucket\": \"perf-%d\", \"region\": \"eu-west%d\", \"size\": %d}\n", i, i % 13,
                  i % 3, i * 37);
  }
  // The loop stops at or past n, so this cuts the last line, possibly in the middle, to make the
  // input exactly n bytes.
  s.resize(n);
  return s;
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {4096, 65536}) b->Arg(n);
}

// Initialising this constant runs makeZstdCodecs once, before main starts the benchmarks; the
// returned true only gives the constant a value.
[[maybe_unused]] const bool kCodecs = [] {
  rpc::internal::makeZstdCodecs();
  return true;
}();

void Ours(benchmark::State& state, PayloadFormat f) {
  const std::string input = Text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // compressPayload changes the buffer it is given, so each iteration needs a new one;
    // allocating and freeing it is part of the measured time.
    rpc::buffer b = rpc::bufalloc(kPad + input.size());
    std::memcpy(b.data() + kPad, input.data(), input.size());
    if (rpc::compressPayload(f, b, kPad)) state.SkipWithError("compress");
    benchmark::DoNotOptimize(b.data());
    rpc::buffree(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// out = encode(in) with the library; returns the encoded length.
template <typename Encode>
void Direct(benchmark::State& state, size_t bound, Encode encode) {
  const std::string input = Text(static_cast<size_t>(state.range(0)));
  std::string in(input.size(), '\0');
  // Allocated once and reused, with bound as the worst-case encoded size, so the library calls
  // have room even if the text does not shrink.
  std::string out(bound, '\0');
  for (auto _ : state) {
    std::memcpy(in.data(), input.data(), input.size());
    benchmark::DoNotOptimize(encode(in, out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_CompressBrisko(benchmark::State& state) { Ours(state, rpctypes::BriskoCompressed); }
void BM_CompressBrotli(benchmark::State& state) { Ours(state, rpctypes::BrotliCompressed); }
void BM_CompressZstd(benchmark::State& state) { Ours(state, rpctypes::ZstdCompressed); }

void BM_DirectSnappyCompress(benchmark::State& state) {
  Direct(state, snappy::MaxCompressedLength(state.range(0)), [](const std::string& in, std::string& out) {
    size_t n = 0;
    // RawCompress takes no output capacity, so it relies on out having MaxCompressedLength bytes;
    // n receives the encoded length.
    snappy::RawCompress(in.data(), in.size(), out.data(), &n);
    return n;
  });
}
void BM_DirectBrotliCompress(benchmark::State& state) {
  Direct(state, BrotliEncoderMaxCompressedSize(state.range(0)), [](const std::string& in, std::string& out) {
    // n goes in as the capacity of out and comes back as the encoded length, so it must be set
    // again for every call.
    size_t n = out.size();
    // Quality 2 with a window of 2^18 bytes (256 KiB), larger than the biggest 64 KiB input.
    BrotliEncoderCompress(2, 18, BROTLI_MODE_GENERIC, in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                          reinterpret_cast<uint8_t*>(out.data()));
    return n;
  });
}
void BM_DirectZstdCompress(benchmark::State& state) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // Parameters stay set on the context across ZSTD_compress2 calls, so they are set once and the
  // loop reuses the context.
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 18);
  Direct(state, ZSTD_compressBound(state.range(0)), [c](const std::string& in, std::string& out) {
    return ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size());
  });
  // The lambda holds only the raw pointer, so the context is freed after Direct has finished its
  // loop.
  ZSTD_freeCCtx(c);
}

// The encoded form of the benchmark's text in f.
std::string Encoded(PayloadFormat f, size_t n) {
  const std::string input = Text(n);
  rpc::buffer b = rpc::bufalloc(kPad + n);
  std::memcpy(b.data() + kPad, input.data(), n);
  if (rpc::compressPayload(f, b, kPad)) return "";
  // After compression b.size() covers the pad plus the encoded bytes; the copy skips the pad and
  // is taken before the buffer is released.
  std::string out(reinterpret_cast<const char*>(b.data()) + kPad, b.size() - kPad);
  rpc::buffree(b);
  return out;
}

void OursDecode(benchmark::State& state, PayloadFormat f) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string encoded = Encoded(f, n);
  rpc::messagePtr m = rpc::msgalloc(0);
  for (auto _ : state) {
    // Decompression leaves its output in m->pay, so the view is pointed back at the encoded bytes
    // before each call. It refers to encoded, which must stay alive through the loop.
    m->pay = rpc::byteView::of(encoded);
    if (rpc::decompressPayload(f, *m, static_cast<int64_t>(n))) state.SkipWithError("decompress");
    benchmark::DoNotOptimize(m->pay.data);
  }
  rpc::msgfree(m);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

template <typename Decode>
void DirectDecode(benchmark::State& state, PayloadFormat f, Decode decode) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string encoded = Encoded(f, n);
  // Exactly the length of the original text, which is what the decoders write back.
  std::string out(n, '\0');
  for (auto _ : state) benchmark::DoNotOptimize(decode(encoded, out));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_DecompressBrisko(benchmark::State& state) { OursDecode(state, rpctypes::BriskoCompressed); }
void BM_DecompressBrotli(benchmark::State& state) { OursDecode(state, rpctypes::BrotliCompressed); }
void BM_DecompressZstd(benchmark::State& state) { OursDecode(state, rpctypes::ZstdCompressed); }

void BM_DirectSnappyDecompress(benchmark::State& state) {
  DirectDecode(state, rpctypes::BriskoCompressed, [](const std::string& in, std::string& out) {
    // RawUncompress is given no output size; it writes the length recorded in the stream, here n,
    // which out matches.
    return snappy::RawUncompress(in.data(), in.size(), out.data());
  });
}
void BM_DirectBrotliDecompress(benchmark::State& state) {
  DirectDecode(state, rpctypes::BrotliCompressed, [](const std::string& in, std::string& out) {
    // Capacity on entry and decoded length on return, so it starts afresh in each call.
    size_t n = out.size();
    return BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                                   reinterpret_cast<uint8_t*>(out.data()));
  });
}
void BM_DirectZstdDecompress(benchmark::State& state) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  // One decompression context serves every iteration, keeping its creation out of the timing.
  DirectDecode(state, rpctypes::ZstdCompressed, [d](const std::string& in, std::string& out) {
    return ZSTD_decompressDCtx(d, out.data(), out.size(), in.data(), in.size());
  });
  ZSTD_freeDCtx(d);
}

// Each payload function is registered next to its library counterpart, so the pairs appear
// together in the results.
BENCHMARK(BM_CompressBrisko)->Apply(Sizes);
BENCHMARK(BM_DirectSnappyCompress)->Apply(Sizes);
BENCHMARK(BM_CompressBrotli)->Apply(Sizes);
BENCHMARK(BM_DirectBrotliCompress)->Apply(Sizes);
BENCHMARK(BM_CompressZstd)->Apply(Sizes);
BENCHMARK(BM_DirectZstdCompress)->Apply(Sizes);
BENCHMARK(BM_DecompressBrisko)->Apply(Sizes);
BENCHMARK(BM_DirectSnappyDecompress)->Apply(Sizes);
BENCHMARK(BM_DecompressBrotli)->Apply(Sizes);
BENCHMARK(BM_DirectBrotliDecompress)->Apply(Sizes);
BENCHMARK(BM_DecompressZstd)->Apply(Sizes);
BENCHMARK(BM_DirectZstdDecompress)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
