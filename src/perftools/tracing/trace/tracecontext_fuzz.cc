// Fuzz target of the trace-header reader: any header text decodes or fails
// with an error value; a context that decodes whole encodes back to a text
// that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/encoding.h"
#include "perftools/tracing/trace/tracecontext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [context, err] = trace::decodeTraceContext(text);
  if (err) return 0;
  const std::string again =
      core::Base64EncodeAs(context.SerializeAsString(), core::Base64Alphabet::kUrlSafe, core::Base64Padding::kPadded);
  auto [back, back_err] = trace::decodeTraceContext(again);
  if (back_err || back.SerializeAsString() != context.SerializeAsString()) std::abort();
  return 0;
}
