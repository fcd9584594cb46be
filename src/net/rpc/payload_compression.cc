// Payload encoders and decoders by format, and the zstd settings. Every
// decoder is bounded: it learns the decoded size up front where the format
// states it and refuses it above the limit, or decodes in steps into a buffer
// that never grows past the limit.
#include "net/rpc/payload_compression.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <snappy.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string_view>

#include "base/log/log.h"
#include "core/format.h"
#include "net/rpc/congestion_monitor.h"
#include "net/rpc/core_flags.h"
#include "util/kruffle/kruffle.h"

namespace rpc {
namespace {

using rpctypes::PayloadFormat;

// Brotli's settings are fixed, not flags.
constexpr int kBrotliQuality = 2;
constexpr int kBrotliWindowLog = 18;
// The largest buffer the pools hand out; scratch space beyond it grows with
// the decoded bytes instead of being taken up front.
constexpr size_t kLargestPooledBuffer = initialMsgBufSize << (numBufSizes - 1);
// No Kruffle stream expands more than this: its longest copy, 67 bytes,
// costs at least 25 bits of input.
constexpr uint64_t kKruffleMaxExpansion = 24;
// No snappy stream expands more than this: its best copy, 64 bytes, costs 3.
constexpr uint64_t kSnappyMaxExpansion = 22;
// First step of a decoder whose output size is not known up front.
constexpr size_t kFirstDecodeStep = 64 << 10;

core::Error errTooLarge(int64_t limit) {
  return core::Errorf("rpc: decompressed payload exceeds its limit of %d bytes", limit);
}

// The zstd settings made at start-up, read by every thread's own contexts.
struct zstdSettings {
  int level = 0;
  int windowLog = 0;
};
const zstdSettings*& settings() {
  static const zstdSettings* s = nullptr;
  return s;
}

struct cctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct dctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
struct brotliDecoderFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Contexts made so far, in every thread and in this one (for tests).
std::atomic<int> zstdContextsMade{0};
thread_local int zstdContextsOfThread = 0;

void countZstdContext() {
  zstdContextsMade.fetch_add(1, std::memory_order_relaxed);
  ++zstdContextsOfThread;
}

// A zstd context is not safe for concurrent use: each thread keeps its own,
// made on its first frame with the shared settings, so no lock is taken.
core::Result<ZSTD_CCtx*> threadEncoder() {
  thread_local std::unique_ptr<ZSTD_CCtx, cctxFree> cctx;
  if (cctx) return cctx.get();
  const zstdSettings* s = settings();
  if (s == nullptr) return core::New("rpc: zstd codecs are not made");
  std::unique_ptr<ZSTD_CCtx, cctxFree> made(ZSTD_createCCtx());
  if (!made) return core::New("rpc: cannot make a zstd encoder");
  countZstdContext();
  for (const auto& [param, value] : {std::pair{ZSTD_c_compressionLevel, s->level},
                                     std::pair{ZSTD_c_windowLog, s->windowLog}}) {
    const size_t rc = ZSTD_CCtx_setParameter(made.get(), param, value);
    if (ZSTD_isError(rc)) {
      return core::Errorf("rpc: zstd encoder refuses level %d window 2^%d: %s", s->level, s->windowLog,
                          ZSTD_getErrorName(rc));
    }
  }
  cctx = std::move(made);
  return cctx.get();
}

core::Result<ZSTD_DCtx*> threadDecoder() {
  thread_local std::unique_ptr<ZSTD_DCtx, dctxFree> dctx;
  if (dctx) return dctx.get();
  dctx.reset(ZSTD_createDCtx());
  if (!dctx) return core::New("rpc: cannot make a zstd decoder");
  countZstdContext();
  return dctx.get();
}

// The library's own bounds for an encoder parameter (0 asks for its default).
bool zstdAccepts(ZSTD_cParameter param, int value) {
  if (value == 0) return true;
  const ZSTD_bounds b = ZSTD_cParam_getBounds(param);
  return !ZSTD_isError(b.error) && value >= b.lowerBound && value <= b.upperBound;
}

// Encoders. Each writes into a pooled buffer of pad + the encoder's bound and
// pools the old one: the payload is read once and never copied again.
template <typename Encode>
core::Error encodeInto(buffer& buf, size_t pad, size_t bound, Encode encode) {
  const size_t n = buf.size() - pad;
  buffer out = bufalloc(pad + bound);
  core::Result<size_t> written = core::New("rpc: encoder failed");
  try {
    written = encode(buf.data() + pad, n, out.data() + pad, bound);
  } catch (const std::exception& e) {
    written = core::Errorf("rpc: encoder failed: %s", e.what());
  }
  if (!written.ok()) {
    buffree(out);
    return written.error();
  }
  out.resize(pad + *written);
  // The reserved space goes along, so the caller's bytes there stay as they were.
  if (pad > 0) std::memcpy(out.data(), buf.data(), pad);
  buffree(buf);
  buf = std::move(out);
  return {};
}

core::Error compressBrisko(buffer& buf, size_t pad) {
  const size_t n = buf.size() - pad;
  return encodeInto(buf, pad, 32 + n + n / 6,
                    [](const uint8_t* in, size_t len, uint8_t* out, size_t) -> core::Result<size_t> {
                      size_t written = 0;
                      snappy::RawCompress(reinterpret_cast<const char*>(in), len, reinterpret_cast<char*>(out),
                                          &written);
                      return written;
                    });
}

core::Error compressBrotli(buffer& buf, size_t pad) {
  const size_t bound = BrotliEncoderMaxCompressedSize(buf.size() - pad);
  if (bound == 0) return core::New("rpc: payload too large for brotli");
  return encodeInto(buf, pad, bound, [](const uint8_t* in, size_t len, uint8_t* out, size_t cap) -> core::Result<size_t> {
    size_t written = cap;
    if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindowLog, BROTLI_MODE_GENERIC, len, in, &written, out)) {
      return core::New("brotli: encoding failed");
    }
    return written;
  });
}

core::Error compressZstd(buffer& buf, size_t pad) {
  core::Result<ZSTD_CCtx*> cctx = threadEncoder();
  if (!cctx.ok()) return cctx.error();
  return encodeInto(buf, pad, ZSTD_compressBound(buf.size() - pad),
                    [c = *cctx](const uint8_t* in, size_t len, uint8_t* out, size_t cap) -> core::Result<size_t> {
                      const size_t rc = ZSTD_compress2(c, out, cap, in, len);
                      if (ZSTD_isError(rc)) return core::Errorf("zstd: %s", ZSTD_getErrorName(rc));
                      return rc;
                    });
}

// Decoders. `limit` is the most bytes the payload may decode to.

// Makes zbuf hold exactly n bytes, from the pools when it must be replaced.
void sizeScratch(message& m, size_t n) {
  if (!m.zbuf.present() || m.zbuf.capacity() < n) {
    buffree(m.zbuf);
    m.zbuf = bufalloc(n);
  }
  m.zbuf.resize(n);
}

void decodedInScratch(message& m, size_t n) {
  m.zbuf.resize(n);
  m.pay = byteView::of(m.zbuf, 0, n);
}

core::Error decompressBrisko(message& m, int64_t limit) {
  size_t n = 0;
  const std::string_view in = m.pay.text();
  if (!snappy::GetUncompressedLength(in.data(), in.size(), &n)) return core::New("snappy: corrupt input");
  if (n > static_cast<uint64_t>(limit)) return errTooLarge(limit);
  if (n > kSnappyMaxExpansion * in.size()) return core::New("snappy: corrupt input");
  sizeScratch(m, n);
  if (!snappy::RawUncompress(in.data(), in.size(), reinterpret_cast<char*>(m.zbuf.data()))) {
    return core::New("snappy: corrupt input");
  }
  decodedInScratch(m, n);
  return {};
}

core::Error decompressKruffle(message& m, int64_t limit) {
  const std::string_view in = m.pay.text();
  const std::optional<uint64_t> announced = kruffle::AnnouncedLength(in);
  // A malformed length field is the decoder's to report.
  const uint64_t n = announced.value_or(0);
  if (n > static_cast<uint64_t>(limit)) return errTooLarge(limit);
  if (n > kKruffleMaxExpansion * in.size()) {
    return core::Errorf("rpc: %d-byte Kruffle payload cannot expand to %d bytes", in.size(), n);
  }
  sizeScratch(m, n);
  kruffle::DecompressResult r =
      kruffle::Decompress(std::span<char>(reinterpret_cast<char*>(m.zbuf.data()), n), in);
  if (r.error) return r.error;
  decodedInScratch(m, r.written);
  return {};
}

// Output of a decoder that produces its bytes in steps: the scratch buffer,
// grown by doubling and never past limit + 1 bytes, so one byte more than the
// limit shows the payload is too large without holding more of it.
class steppedOutput {
 public:
  steppedOutput(message& m, int64_t limit) : m_(m), cap_(static_cast<size_t>(limit) + 1) {
    if (!m_.zbuf.present() || m_.zbuf.capacity() == 0) m_.zbuf = bufalloc(std::min(kFirstDecodeStep, cap_));
    m_.zbuf.resize(m_.zbuf.capacity());
  }
  // Room for more output; false at the limit.
  bool grow() {
    const size_t have = m_.zbuf.capacity();
    if (have >= cap_) return false;
    buffer bigger = bufalloc(std::min(cap_, std::max(have * 2, kFirstDecodeStep)));
    bigger.resize(bigger.capacity());
    std::memcpy(bigger.data(), m_.zbuf.data(), used_);
    buffree(m_.zbuf);
    m_.zbuf = std::move(bigger);
    return true;
  }
  uint8_t* next() { return m_.zbuf.data() + used_; }
  size_t room() const { return std::min(m_.zbuf.capacity(), cap_) - used_; }
  void produced(size_t k) { used_ += k; }
  bool overLimit() const { return used_ >= cap_; }
  void finish() { decodedInScratch(m_, used_); }

 private:
  message& m_;
  size_t cap_;
  size_t used_ = 0;
};

core::Error decompressBrotli(message& m, int64_t limit) {
  std::unique_ptr<BrotliDecoderState, brotliDecoderFree> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return core::New("rpc: cannot make a brotli decoder");
  const std::string_view in = m.pay.text();
  size_t availIn = in.size();
  const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(in.data());
  steppedOutput out(m, limit);
  for (;;) {
    size_t availOut = out.room();
    uint8_t* nextOut = out.next();
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &availIn, &nextIn, &availOut, &nextOut, nullptr);
    out.produced(static_cast<size_t>(nextOut - out.next()));
    if (out.overLimit()) return errTooLarge(limit);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        out.finish();
        return {};
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        if (out.room() == 0 && !out.grow()) return errTooLarge(limit);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return core::New("brotli: unexpected end of input");
      case BROTLI_DECODER_RESULT_ERROR:
        return core::Errorf("brotli: %s", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

core::Error zstdError(size_t rc) { return core::Errorf("zstd: %s", ZSTD_getErrorName(rc)); }

core::Error decompressZstdStepped(ZSTD_DCtx* d, message& m, int64_t limit) {
  const std::string_view in = m.pay.text();
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  steppedOutput out(m, limit);
  for (;;) {
    ZSTD_outBuffer output{out.next(), out.room(), 0};
    const size_t rc = ZSTD_decompressStream(d, &output, &input);
    out.produced(output.pos);
    if (ZSTD_isError(rc)) return zstdError(rc);
    if (out.overLimit()) return errTooLarge(limit);
    if (rc == 0 && input.pos == input.size) break;
    if (out.room() == 0) {
      if (!out.grow()) return errTooLarge(limit);
    } else if (input.pos == input.size) {
      return core::New("zstd: unexpected end of input");
    }
  }
  out.finish();
  return {};
}

core::Error decompressZstd(message& m, int64_t limit) {
  core::Result<ZSTD_DCtx*> dctx = threadDecoder();
  if (!dctx.ok()) return dctx.error();
  const std::string_view in = m.pay.text();
  const unsigned long long declared = ZSTD_getFrameContentSize(in.data(), in.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return core::New("zstd: invalid frame header");
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) return decompressZstdStepped(*dctx, m, limit);
  if (declared > static_cast<uint64_t>(limit)) return errTooLarge(limit);
  // A large declared size is believed only as far as the frame delivers it.
  if (declared > kLargestPooledBuffer) return decompressZstdStepped(*dctx, m, limit);
  sizeScratch(m, declared);
  const size_t rc = ZSTD_decompressDCtx(*dctx, m.zbuf.data(), declared, in.data(), in.size());
  if (ZSTD_isError(rc)) return zstdError(rc);
  decodedInScratch(m, rc);
  return {};
}

}  // namespace

rpctypes::PayloadFormat highestPayloadFormat() {
  if (zstdCompressionEnabled().load(std::memory_order_relaxed)) return rpctypes::ZstdCompressed;
  if (brotliCompressionEnabled().load(std::memory_order_relaxed)) return rpctypes::BrotliCompressed;
  if (kruffleCompressionEnabled().load(std::memory_order_relaxed)) return rpctypes::KruffleCompressed;
  return rpctypes::BriskoCompressed;
}

PayloadFormat adjustFormat(PayloadFormat requested, int32_t maxSupportedCompressionFormat,
                           const HostCongestionMonitor& monitor) {
  // A failed reading (state 2) counts as congested: it never blocks compression.
  if (Flags().rpc_compress_only_when_congested && !monitor.IsCongested().congested) return rpctypes::Uncompressed;
  const int32_t format = std::min<int32_t>(requested, maxSupportedCompressionFormat);
  if (format == rpctypes::KruffleCompressed) return rpctypes::BriskoCompressed;
  return static_cast<PayloadFormat>(format);
}

core::Error compressPayload(int32_t format, buffer& buf, size_t pad) {
  switch (format) {
    case rpctypes::BriskoCompressed:
      return compressBrisko(buf, pad);
    case rpctypes::KruffleCompressed:
      return core::New("Kruffle compression format is not supported");
    case rpctypes::BrotliCompressed:
      return compressBrotli(buf, pad);
    case rpctypes::ZstdCompressed:
      return compressZstd(buf, pad);
    default:
      return {};
  }
}

core::Error decompressPayload(int32_t format, message& m, std::optional<int64_t> originalPayloadSize) {
  if (format == rpctypes::Uncompressed) return {};
  const int64_t limit =
      std::clamp<int64_t>(originalPayloadSize.value_or(maxPeerMessageSize), 0, maxPeerMessageSize);
  // Scratch space for the declared size, from the pools and only as far as
  // they reach; the decoders size it further from what they decode.
  if (limit > 0 && static_cast<size_t>(limit) <= kLargestPooledBuffer && originalPayloadSize &&
      m.zbuf.size() < static_cast<size_t>(limit)) {
    buffree(m.zbuf);
    m.zbuf = bufalloc(limit);
  }
  switch (format) {
    case rpctypes::BriskoCompressed:
      return decompressBrisko(m, limit);
    case rpctypes::KruffleCompressed:
      return decompressKruffle(m, limit);
    case rpctypes::BrotliCompressed:
      return decompressBrotli(m, limit);
    case rpctypes::ZstdCompressed:
      return decompressZstd(m, limit);
    default:
      return core::Errorf("rpc: unknown compression format %v", format);
  }
}

namespace internal {

int zstdLevelFor(int64_t v) {
  if (v < 3) return 1;
  if (v < 6) return 3;
  if (v < 10) return 7;
  return 11;
}

int zstdWindowLog() { return settings() ? settings()->windowLog : 0; }

void makeZstdCodecs() {
  const CoreFlags& f = Flags();
  auto* s = new zstdSettings();
  s->level = zstdLevelFor(f.rpc_experimental_zstd_compression_level);
  s->windowLog = static_cast<int>(std::clamp<int64_t>(f.rpc_experimental_zstd_compression_window, -1, 64));
  settings() = s;
  // Settings the library refuses stop the process here rather than failing
  // frames later. The contexts themselves (about 100 KiB each) are made by
  // each thread with its first frame: a run that sends none makes none.
  if (!zstdAccepts(ZSTD_c_compressionLevel, s->level) || !zstdAccepts(ZSTD_c_windowLog, s->windowLog)) {
    logging::Fatalf("%v", core::Errorf("rpc: zstd encoder refuses level %d window 2^%d: %s", s->level, s->windowLog,
                                       ZSTD_getErrorString(ZSTD_error_parameter_outOfBound)));
  }
}

int zstdContextsMadeForTest() { return zstdContextsMade.load(std::memory_order_relaxed); }
int zstdContextsOfThisThreadForTest() { return zstdContextsOfThread; }

}  // namespace internal

}  // namespace rpc
