// Trace contexts, the HTTP entry point that joins a caller's trace, and the
// trace viewer link.
#include "perftools/tracing/trace/tracecontext.h"

#include "base/help/handler_table.h"
#include "base/log/log.h"
#include "core/encoding.h"
#include "core/format.h"
#include "net/base/ipaddress/ipaddress.h"
#include "net/util/velmorip/velmorip.h"
#include "perftools/tracing/trace/internal.h"
#include "perftools/tracing/trace/trace.h"

namespace trace {
namespace {

// Moves trace contexts between spans and their wire form, and decides how the span of an HTTP
// request begins. StartHTTP checks the peer's address and decodes the header; on success joinTrace
// fills the span directly and Start is never called. An absent header, an unrecognised peer or a
// decoding error leads to Start instead, with the request context's span as parent. Sampling
// probability travels as its inverse, with 0 standing for no usable value in both directions.
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The host of "host:port" or "[host]:port"; none when the text is neither.
std::optional<std::string_view> splitHost(std::string_view address) {
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    // When "]" ends the text, substr yields an empty view rather than throwing, so "[::1]" without
    // a port gives none.
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") return std::nullopt;
    return address.substr(1, close - 1);
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || address.find(':') != colon) return std::nullopt;
  return address.substr(0, colon);
}

// Whether the peer belongs to the operator's own network.
bool trustedPeer(const help::Request& request) {
  // An address without a port is parsed whole. A host that is no IP address fails the parse and
  // counts as not trusted.
  const std::string_view host = splitHost(request.remote_addr).value_or(request.remote_addr);
  const std::optional<ipaddress::IP> ip = ipaddress::IP::Parse(host);
  return ip && velmorip::IsVelmorIP(*ip);
}

// The server half of a call whose caller sent its trace context: no sampling
// decision here, and no debug-log span.
void joinTrace(Span& span, const perftools::tracing::TraceContextProto& context, std::string_view name) {
  span.TraceID = context.trace_id();
  span.ID = context.span_id();
  span.ParentID = context.parent_span_id();
  span.Mask = context.trace_mask();
  span.Type = ServerType;
  span.InitiatorID = context.has_initiator_id() ? context.initiator_id() : 1;
  // Must follow the assignment above, since it also clears the default of 1 when the mask has no
  // traced bit.
  if ((span.Mask & kTracedMask) == 0) span.InitiatorID = 0;
  const double inverse = context.inverse_sampling_probability();
  // An inverse of 4 becomes 0.25. One below 1 would mean a probability above 1, so 0.5 becomes 0,
  // as does an absent field.
  span.SamplingProbability = !context.has_inverse_sampling_probability() || inverse < 1 ? 0 : 1 / inverse;
  const core::Result<unixtime::Nano> start = unixtime::ToNano(core::Now());
  span.start_ = start.ok() ? *start : unixtime::Nano();
  span.name_ = std::string(name);
}

}  // namespace

std::optional<perftools::tracing::TraceContextProto> ToTraceContextProto(const Span* span) {
  if (span == nullptr) return std::nullopt;
  perftools::tracing::TraceContextProto context;
  context.set_trace_id(span->TraceID);
  context.set_span_id(span->ID);
  context.set_parent_span_id(span->ParentID);
  context.set_trace_mask(span->Mask);
  const double p = span->SamplingProbability;
  // The range test also keeps 0 out of the division: 0.25 is sent as 4, while 0 and 1.5 are sent
  // as 0.
  context.set_inverse_sampling_probability(p <= 0 || p > 1 ? 0 : 1 / p);
  context.set_initiator_id(span->InitiatorID);
  return context;
}

std::pair<perftools::tracing::TraceContextProto, core::Error> decodeTraceContext(std::string_view text) {
  perftools::tracing::TraceContextProto context;
  // Restores optional padding for the strict decoder: six characters gain two "=".
  std::string padded(text);
  while (padded.size() % 4 != 0) padded += '=';
  core::Result<std::string> bytes =
      core::Base64DecodeAs(padded, core::Base64Alphabet::kUrlSafe, core::Base64Padding::kPadded);
  if (!bytes.ok()) return {context, bytes.error()};
  // The partial parse accepts missing required fields, so the check below can name them separately
  // from malformed bytes.
  if (!context.ParsePartialFromString(*bytes)) {
    return {context, core::Errorf("proto: cannot parse invalid wire-format data")};
  }
  if (!context.IsInitialized()) {
    return {context, core::Errorf("proto: required fields not set: %s", context.InitializationErrorString())};
  }
  return {context, core::Error()};
}

void StartHTTP(Span& span, const help::Request& request, std::string_view name) {
  const bool trusted = trustedPeer(request);
  const std::string header = request.Header(TraceHeader());
  if (!header.empty() && trusted) {
    auto [context, err] = decodeTraceContext(header);
    if (!err) {
      joinTrace(span, context, name);
      return;
    }
    // Reached only for a trusted peer; the request still gets a span from Start below.
    logging::Errorf("Bad HTTP trace header: %+v: %v", request, err);
  }
  Start(span, FromContext(request.context).first, LocalType, name);
}

std::pair<std::string, bool> DravelURL(const Span* span) {
  if (!TracingEnabled(span)) return {"", false};
  const int64_t startSeconds = span->start_.Nanoseconds() / kNanosPerSecond;  // toward zero
  return {core::Sprintf("https://%s/viewer?span_id=%d&start_seconds=%d&trace_id=%d", kTraceViewerHost, span->ID,
                        startSeconds, span->TraceID),
          true};
}

}  // namespace trace
