// Fuzz target of the Kruffle decoder: any input must decode or fail cleanly,
// never read or write out of bounds, and never report more bytes than it wrote.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "util/kruffle/kruffle.h"

namespace {
// Large announced lengths are capped so one input cannot exhaust memory.
constexpr size_t kMaxOutput = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view src(reinterpret_cast<const char*>(data), size);
  size_t announced = 0;
  if (size >= 1 && data[0] <= 4 && size > data[0]) {
    for (size_t i = data[0]; i >= 1; --i) announced = announced << 8 | data[i];
  }
  std::vector<char> dst(std::min(announced, kMaxOutput) + 1);
  for (std::span<char> out : {std::span<char>(dst), std::span<char>(dst).first(dst.size() - 1)}) {
    const kruffle::DecompressResult r = kruffle::Decompress(out, src);
    if (r.written > out.size()) std::abort();
    if (r.error.ok() && r.written != announced) std::abort();
  }
  return 0;
}
