// Fuzz target of the marker scan over arbitrary text: no input crashes it or
// runs away, and every marker it reports names a field written in the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/proto2/prototextdetection/marker_scan.h"
#include "textdetectiontest/detection.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const prototextdetection::Marker& marker :
       prototextdetection::FindMarkers(text, textdetectiontest::Outer::descriptor())) {
    if (marker.field.empty() || text.find(marker.field) == std::string_view::npos) std::abort();
  }
  return 0;
}
