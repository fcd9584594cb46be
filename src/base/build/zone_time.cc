// A reader of the 64-bit section of TZif files (zone database format 2+).
#include "base/build/zone_time.h"

#include <fstream>
#include <iterator>
#include <vector>

namespace build {
namespace {

// Answers a query by reading the zone's whole file into memory and taking the offset from its
// second, 64-bit block. The counts in the first header tell how far to skip to reach the second,
// whose own counts place the transition times, type indexes, type records and abbreviations. A
// failed check gives no value, and nothing is kept between calls.
constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";
constexpr size_t kHeaderBytes = 44;

uint32_t Be32(const std::string& d, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(d[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(d[at + 3]));
}
int64_t Be64(const std::string& d, size_t at) {
  return static_cast<int64_t>((static_cast<uint64_t>(Be32(d, at)) << 32) | Be32(d, at + 4));
}

struct Counts {
  uint32_t isut, isstd, leap, time, type, chars;
};
Counts ReadCounts(const std::string& d, size_t at) {
  return {Be32(d, at + 20), Be32(d, at + 24), Be32(d, at + 28), Be32(d, at + 32), Be32(d, at + 36), Be32(d, at + 40)};
}
// The first block stores 4-byte times, so a transition takes 5 bytes with its index and a leap
// second 8.
size_t V1Bytes(const Counts& c) {
  return c.time * 5 + c.type * 6 + c.chars + c.leap * 8 + c.isstd + c.isut;
}

}  // namespace

std::optional<ZoneOffset> LookupZone(std::string_view name, int64_t unix_seconds) {
  if (name.find("..") != std::string_view::npos) return std::nullopt;
  std::ifstream in(std::string(kZoneDir) + std::string(name), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (d.size() < kHeaderBytes || d.compare(0, 4, "TZif") != 0 || d[4] < '2') return std::nullopt;
  const Counts v1 = ReadCounts(d, 0);
  const size_t h2 = kHeaderBytes + V1Bytes(v1);
  if (d.size() < h2 + kHeaderBytes || d.compare(h2, 4, "TZif") != 0) return std::nullopt;
  const Counts c = ReadCounts(d, h2);
  const size_t times = h2 + kHeaderBytes;
  const size_t idx = times + c.time * 8;
  const size_t types = idx + c.time;
  const size_t chars = types + c.type * 6;
  if (c.type == 0 || d.size() < chars + c.chars) return std::nullopt;
  size_t type = 0;
  // Stops at the first transition later than the given time, leaving the type of the one before
  // it. A time before the first transition keeps type 0.
  for (uint32_t i = 0; i < c.time && Be64(d, times + i * 8) <= unix_seconds; ++i) {
    type = static_cast<uint8_t>(d[idx + i]);
  }
  if (type >= c.type) return std::nullopt;
  ZoneOffset z;
  z.seconds_east = static_cast<int32_t>(Be32(d, types + type * 6));
  // Byte 5 of a type record is an offset into the abbreviation text, where names end in a NUL.
  const size_t abbr = static_cast<uint8_t>(d[types + type * 6 + 5]);
  if (abbr < c.chars) z.abbreviation = std::string(d.c_str() + chars + abbr);
  return z;
}

}  // namespace build
