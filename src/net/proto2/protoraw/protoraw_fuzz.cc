// Fuzz target of the raw message over arbitrary bytes: parsing keeps them
// exactly, serialising gives them back, and the text form never crashes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/proto2/protoraw/protoraw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  protoraw::Message m;
  if (!m.ParseFromString(bytes) || m.Raw != bytes || m.SerializeAsString() != bytes) std::abort();
  const std::string text = protoraw::String(&m);
  if (!text.empty() && text.front() != '"') std::abort();
  return 0;
}
