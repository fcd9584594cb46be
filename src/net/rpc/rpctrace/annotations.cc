// Span annotations of a call: after each message the record builds an
// information message from what it knows and attaches it to the call's span
// as a message-set extension, with a short text annotation.
#include <chrono>
#include <utility>

#include "net/rpc/rpcstatus/rpcstatus.h"
#include "net/rpc/rpctrace/internal.h"
#include "perftools/tracing/proto/channel_id.pb.h"
#include "perftools/tracing/proto/rpc_trace_info.pb.h"
#include "perftools/tracing/trace/trace.h"

namespace rpctrace {
namespace {

using perftools::tracing::RPCClientRequestInfo;
using perftools::tracing::RPCClientResponseInfo;
using perftools::tracing::RPCFlags;
using perftools::tracing::RPCServerRequestInfo;
using perftools::tracing::RPCServerResponseInfo;
using perftools::tracing::RPCStreamingResponseInfo;
using Channels = perftools::tracing::channels::ChannelIDValues;

// The fixed texts of a response that is not streaming, one for each side. The tests compare them
// word for word.
constexpr std::string_view kClientFinished = "client finished";
constexpr std::string_view kServerResp = "server resp";

// The bits of the compression formats 1 to 4, request and response.
constexpr int32_t kRequestFormatBits[] = {RPCFlags::REQUEST_COMPRESSION_BRISKO, RPCFlags::REQUEST_COMPRESSION_KRUFFLE,
                                          RPCFlags::REQUEST_COMPRESSION_BROTLI, RPCFlags::REQUEST_COMPRESSION_ZSTD};
// Both tables are indexed by format - 1, so their order must follow the format numbers: response
// format 2 picks the second entry, bit 64.
constexpr int32_t kResponseFormatBits[] = {
    RPCFlags::RESPONSE_COMPRESSION_BRISKO, RPCFlags::RESPONSE_COMPRESSION_KRUFFLE,
    RPCFlags::RESPONSE_COMPRESSION_BROTLI, RPCFlags::RESPONSE_COMPRESSION_ZSTD};

// A format outside 1 to 4 yields 0, which adds no bit to the word. The range check also keeps the
// index inside the four entries: format 4 reads bits[3], while 5 and -1 read nothing.
int32_t formatBit(const int32_t (&bits)[4], int32_t format) {
  return format >= 1 && format <= 4 ? bits[format - 1] : 0;
}

constexpr std::string_view kNoSpanRequest = "BUG: DravelRequestPayload with invalid span context";
constexpr std::string_view kNoSpanResponse = "BUG: DravelResponsePayload with invalid span context";
constexpr std::string_view kNoSpanCompression = "BUG: DravelCompressionFormat with invalid span context";

// The span of `ctx`, or null after the line `noSpan`.
trace::Span* spanOf(const core::Context& ctx, std::string_view noSpan, const std::source_location& where) {
  // The error line carries the caller's `where`, not this place. A null result tells the caller to
  // return without annotating.
  auto [span, ok] = trace::FromContext(ctx);
  if (!ok || span == nullptr) {
    logging::ErrorContextDepth(ctx, where, noSpan);
    return nullptr;
  }
  return span;
}

// The text annotation, when there is one, then the information message as
// extension `ext` of the record's message set, both on a span traced by any
// kind.
template <typename Ext, typename M>
void logDravelEntry(trace::Span* span, std::string_view annotation, trace::Chan channel, const Ext& ext, M entry) {
  // Streaming responses pass an empty text and so leave the message alone on the span.
  if (!annotation.empty()) {
    trace::LogIfTracedAnyKind(span, Channels::TEXT_CHANNEL, "", std::string(annotation), skeletaltracing::Access{});
  }
  // The filler is stored with the span and can run after this function has returned, so it shares
  // ownership of the message. It holds `ext` by reference only, so callers must pass an identifier
  // that outlives the span, as the generated static ones do.
  auto shared = std::make_shared<const M>(std::move(entry));
  trace::Filler fill = [shared, &ext](proto2::bridge::MessageSet& set) { *set.MutableExtension(ext) = *shared; };
  trace::LogIfTracedAnyKind(span, channel, "", fill, skeletaltracing::Access{});
}

}  // namespace

namespace internal {

// Each option has its own bit, so the parts are simply joined with or. Request format 4, response
// format 2 and all three booleans give 1024 | 64 | 8 | 4 | 2 = 1102.
int32_t flagsWord(const FlagsData& f) {
  int32_t word = formatBit(kRequestFormatBits, f.RequestCompressionFormat) |
                 formatBit(kResponseFormatBits, f.ResponseCompressionFormat);
  if (f.FailFast) word |= RPCFlags::FAIL_FAST;
  if (f.SuppressDups) word |= RPCFlags::DUPLICATE_SUPPRESSION;
  if (f.Streaming) word |= RPCFlags::STREAMING;
  return word;
}

// Encryption counts only on top of signing: signed and encrypted is 3, signed is 2, and encrypted
// without a signature is 1, the same as neither.
int32_t securityLevel(const Auth& a) {
  if (a.Signed && a.Encrypted) return 3;
  if (a.Signed) return 2;
  return 1;
}

// Whole seconds and the remainder are converted apart, then added: 2500 ms becomes 2 + 500000000 /
// 1e9 = 2.5. The divisor needs core::Duration to count nanoseconds. The cast truncates toward
// zero, so both parts of a negative duration have the same sign.
double secondsOf(core::Duration d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// Seconds since the epoch of the clock behind core::Time.
double secondsOf(core::Time t) {
  return secondsOf(std::chrono::duration_cast<core::Duration>(t.time_since_epoch()));
}

// Fields without a value stay empty, and callers then leave the message fields unset. Addresses
// that are neither TCP nor UDP, such as unix sockets, give no field at all.
ipPortFields ipPort(const netaddr::Addr& addr) {
  ipPortFields f;
  if (!addr.IsTCP() && !addr.IsUDP()) return f;
  const std::string& bytes = addr.ip().bytes();
  // Tried before the 16-byte case, so that an IPv4 address held in mapped form is still reported
  // as IPv4.
  if (std::optional<ipaddress::IP> v4 = addr.ip().To4()) {
    const std::string& o = v4->bytes();
    uint32_t word = 0;
    for (int i = 3; i >= 0; --i) word = (word << 8) | static_cast<uint8_t>(o[static_cast<size_t>(i)]);
    f.ip4 = static_cast<int32_t>(word);
    // The mapped form is ten zero bytes, two 0xff bytes and the four octets, 16 in all.
    f.ip46 = std::string(10, '\0') + "\xff\xff" + o;
  } else if (bytes.size() == 16) {
    f.ip46 = bytes;
  }
  f.port = addr.port();
  return f;
}

}  // namespace internal

void Trace::DravelRequestPayload(const core::Context& ctx, const Payload& pay, const FlagsData& flags,
                                 std::source_location where) {
  trace::Span* span = spanOf(ctx, kNoSpanRequest, where);
  if (span == nullptr) return;
  const internal::record& r = *r_;
  const std::string text = String();
  const internal::ipPortFields remote = internal::ipPort(r.network.RemoteAddr);
  // The remote address is the server's on the client side and the client's on the server side,
  // hence the two messages. Only the client's message carries the flags word.
  if (r.client) {
    RPCClientRequestInfo info;
    info.set_size_bytes_wire(pay.WireLen);
    info.set_size_bytes_app(pay.PayLen);
    info.set_security_level(internal::securityLevel(r.auth));
    if (remote.ip4) info.set_server_ip(*remote.ip4);
    if (remote.ip46) info.set_server_ip46(*remote.ip46);
    if (remote.port) info.set_server_port(*remote.port);
    info.set_enqueue_time(internal::secondsOf(r.lifetime.Start));
    // A zero deadline means none was set. The field is then left out rather than written as 0.
    if (r.lifetime.Deadline.count() != 0) info.set_deadline(internal::secondsOf(r.lifetime.Deadline));
    info.set_flags(internal::flagsWord(flags));
    logDravelEntry(span, text, Channels::RPC_CHANNEL, RPCClientRequestInfo::message_set_extension, std::move(info));
    return;
  }
  RPCServerRequestInfo info;
  info.set_size_bytes_wire(pay.WireLen);
  info.set_size_bytes_app(pay.PayLen);
  info.set_security_level(internal::securityLevel(r.auth));
  if (remote.ip4) info.set_client_ip(*remote.ip4);
  if (remote.ip46) info.set_client_ip46(*remote.ip46);
  if (remote.port) info.set_client_port(*remote.port);
  // The local address supplies only the port here; its IP is not recorded.
  if (std::optional<int32_t> port = internal::ipPort(r.network.LocalAddr).port) info.set_server_port(*port);
  if (r.lifetime.Deadline.count() != 0) info.set_deadline(internal::secondsOf(r.lifetime.Deadline));
  info.set_server_receive_time(internal::secondsOf(r.lifetime.Start));
  info.set_rcvd_traffic_class(r.network.QOS.TrafficClass());
  logDravelEntry(span, text, Channels::RPC_CHANNEL, RPCServerRequestInfo::message_set_extension, std::move(info));
}

void Trace::DravelResponsePayload(const core::Context& ctx, const Payload& pay, const status::Status* st,
                                  const FlagsData& flags, std::source_location where) {
  trace::Span* span = spanOf(ctx, kNoSpanResponse, where);
  if (span == nullptr) return;
  const internal::record& r = *r_;
  // Tested before the side, so client and server log the same message for a streaming response, on
  // the event channel and without text.
  if (r.streaming) {
    RPCStreamingResponseInfo info;
    info.set_size_bytes_app(pay.PayLen);
    info.set_size_bytes_wire(pay.WireLen);
    info.set_seqno(r.streamState.Seqno);
    logDravelEntry(span, "", Channels::RPC_EVENT_CHANNEL, RPCStreamingResponseInfo::message_set_extension,
                   std::move(info));
    return;
  }
  if (r.client) {
    RPCClientResponseInfo info;
    info.set_size_bytes_wire(pay.WireLen);
    info.set_size_bytes_app(pay.PayLen);
    // `st` is read only on this path and may be null, which the tests expect to be recorded as
    // status 0.
    info.set_status(rpcstatus::LegacyStatus(st).value());
    info.set_security_level(internal::securityLevel(r.auth));
    info.mutable_server_info()->set_server_start_time(internal::secondsOf(r.lifetime.ServerStart));
    info.mutable_server_info()->set_server_elapsed_time(internal::secondsOf(r.lifetime.ServerElapsed));
    info.set_rcvd_traffic_class(r.network.QOS.TrafficClass());
    logDravelEntry(span, kClientFinished, Channels::RPC_CHANNEL, RPCClientResponseInfo::message_set_extension,
                   std::move(info));
    return;
  }
  RPCServerResponseInfo info;
  info.set_size_bytes_wire(pay.WireLen);
  info.set_size_bytes_app(pay.PayLen);
  // The response is enqueued when processing ends: a start of 100.5 and 1.5 seconds elapsed give
  // 102.0.
  info.set_enqueue_time(internal::secondsOf(r.lifetime.Start) + internal::secondsOf(r.lifetime.Elapsed));
  info.mutable_processing_info()->set_server_start_time(internal::secondsOf(r.lifetime.Start));
  info.mutable_processing_info()->set_server_elapsed_time(internal::secondsOf(r.lifetime.Elapsed));
  info.set_flags(internal::flagsWord(flags));
  // Seqno counts from zero, so a call that never had a stream state reports 1. A final state
  // leaves the count unset.
  if (!r.streamState.Final) info.set_num_responses(r.streamState.Seqno + 1);
  logDravelEntry(span, kServerResp, Channels::RPC_CHANNEL, RPCServerResponseInfo::message_set_extension,
                 std::move(info));
}

void Trace::DravelCompressionFormat(const core::Context& ctx, int32_t format, bool isRequest,
                                    std::source_location where) {
  // Must precede the span lookup: format 0 returns quietly even when the context has no span.
  if (format == 0) return;
  trace::Span* span = spanOf(ctx, kNoSpanCompression, where);
  if (span == nullptr) return;
  // Plain Log, unlike the payload annotations: a span with skeletal tracing only does not keep
  // this text.
  trace::Log(span, Channels::TEXT_CHANNEL, "",
             isRequest ? core::Sprintf("RPC: request_compression_format=%d", format)
                       : core::Sprintf("RPC: response_compression_format=%d", format));
}

}  // namespace rpctrace
