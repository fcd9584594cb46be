// The light scan that finds debug-output markers in text-format text: the
// library's parser offers no hook for them, so the parse entry scans the same
// text itself, following the nesting of messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Descriptor;
}

namespace prototextdetection {

struct Marker {
  std::string inner_type;  // full name of the type holding the field; empty when unknown
  std::string field;       // the field name as written
};

// Every marker in `text` read as a message of type `top`, in text order. Any
// text is accepted; malformed text gives what it gives and never fails.
std::vector<Marker> FindMarkers(std::string_view text, const google::protobuf::Descriptor* top);

}  // namespace prototextdetection
