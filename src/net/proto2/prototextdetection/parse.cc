// The parse entry: count, parse with the library, report the markers.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include "net/proto2/prototextdetection/marker_scan.h"
#include "net/proto2/prototextdetection/prototextdetection.h"

namespace prototextdetection {

bool ParseText(std::string_view text, google::protobuf::Message* message, const ParseOptions& options) {
  Config& config = options.config != nullptr ? *options.config : GlobalConfig();
  // Counted before the parse, so text the library rejects counts too. Relaxed order is enough for
  // a plain tally: no other data is published through it.
  config.parsingCounter.fetch_add(1, std::memory_order_relaxed);
  google::protobuf::TextFormat::Parser parser;
  parser.SetRecursionLimit(options.recursion_limit);
  parser.AllowUnknownField(options.allow_unknown_fields);
  if (options.errors != nullptr) parser.RecordErrorsTo(options.errors);
  const bool parsed = parser.ParseFromString(std::string(text), message);
  const google::protobuf::Descriptor* top = message->GetDescriptor();
  // Scans the text even when the parse failed; `parsed` is already fixed by then. Each marker is a
  // call of its own, so text with two markers makes two.
  for (const Marker& marker : FindMarkers(text, top)) {
    config.ReportSilentMarker(top->full_name(), marker.inner_type, marker.field);
  }
  return parsed;
}

}  // namespace prototextdetection
