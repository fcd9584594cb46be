// Fuzz target of the range file reader: any file bytes are read into a table
// or refused with an error value. The index built from a table answers, at the
// first address of each range and at the address right after it, the region of
// the longest range holding that address (the earlier one on a tie), in the
// 16-byte form and, for an IPv4-mapped address, in the 4-byte form too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/util/velmorip/velmorip.h"

namespace {

using Addr = std::array<uint8_t, 16>;

velmorip::Region Longest(const std::vector<velmorip::Pair>& pairs, const Addr& a) {
  const velmorip::Pair* best = nullptr;
  for (const velmorip::Pair& p : pairs) {
    if (p.Key.Contains(a) && (best == nullptr || p.Key.bits > best->Key.bits)) best = &p;
  }
  return best ? best->Value : net::util::velmorip::REGION_UNKNOWN;
}

void Check(const parvelo::Queryable<velmorip::Network, velmorip::Region>& index,
           const std::vector<velmorip::Pair>& pairs, const Addr& a) {
  const velmorip::Region want = Longest(pairs, a);
  const std::string bytes(a.begin(), a.end());
  if (velmorip::internal::QueryIndex(index, ipaddress::IP(bytes)) != want) std::abort();
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::string_view(bytes).substr(0, 12) == std::string_view(reinterpret_cast<const char*>(kMapped), 12) &&
      velmorip::internal::QueryIndex(index, ipaddress::IP(bytes.substr(12))) != want) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const core::Result<std::vector<velmorip::Pair>> pairs =
      velmorip::internal::ParseRanges(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!pairs.ok()) return 0;
  const auto index = velmorip::internal::BuildIndex(*pairs);
  for (const velmorip::Pair& p : *pairs) {
    Check(*index, *pairs, p.Key.addr);
    Addr next = p.Key.addr;
    for (int bit = p.Key.bits; bit < 128; ++bit) next[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    int i = 15;
    for (; i >= 0; --i) {
      if (++next[i] != 0) break;
    }
    if (i >= 0) Check(*index, *pairs, next);
  }
  return 0;
}
