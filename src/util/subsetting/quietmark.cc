// Quietmark: parameters, lots, the healthy-tail ring and the walk over minors.
#include "util/subsetting/quietmark.h"

#include <algorithm>
#include <bit>
#include <unordered_set>

#include "util/subsetting/bitmap.h"
#include "util/subsetting/stable_rand.h"

namespace quietmark {
namespace {

// Lays the backends out in a table of groups of ten and lets a frontend walk one column, its
// minor, across the groups before moving to the next column. Major, shared by ten consecutive
// indexes, seeds the shuffles and sets the starting group, while the minor tells those ten
// frontends apart. Subset derives these parameters, gets the group order from generateLots and the
// table from generateBackends, then walks. Down backends in the head are swapped out before the
// shuffles, so the table depends on the down list as well as on Major.
constexpr int64_t kGroupSize = 10;
constexpr int64_t kMajorMask = 0x7FFFFFFF;
constexpr int64_t minorRemapping[kGroupSize] = {0, 8, 4, 2, 6, 1, 9, 5, 3, 7};

uint32_t bitreverse32(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 32; ++i, v >>= 1) r = r << 1 | (v & 1);
  return r;
}

uint64_t bitreverse64(uint64_t v) {
  // The low half, reversed, becomes the high half, and the other way round.
  return uint64_t{bitreverse32(static_cast<uint32_t>(v))} << 32 | bitreverse32(static_cast<uint32_t>(v >> 32));
}

internalParams makeParams(const subset::Params& p, uint64_t frontendID) {
  internalParams ip;
  ip.NumLots = (p.TotalSize + kGroupSize - 1) / kGroupSize;
  // The sum wraps as unsigned and is then cut to 31 bits, so Major is never negative.
  ip.Major = static_cast<int64_t>((frontendID + static_cast<uint64_t>(p.FrontendIndex / kGroupSize)) & kMajorMask);
  // Euclidean remainder: a negative index must not read outside the table.
  ip.Minor = minorRemapping[(p.FrontendIndex % kGroupSize + kGroupSize) % kGroupSize];
  // Reads the reversed Major as a fraction of 2^32 and scales it to the number of lots, so the
  // offset stays below NumLots. Major 1 reverses to 2^31, and with 8 lots the offset is 4.
  ip.Offset = static_cast<int64_t>(
      (uint64_t{bitreverse32(static_cast<uint32_t>(ip.Major))} * static_cast<uint64_t>(ip.NumLots)) >> 32);
  return ip;
}

struct Backends {
  std::vector<int64_t> order;
  std::unordered_set<int64_t> unhealthy;
};

// Each healthy backend of the tail [T - u, T) takes the place of a down
// backend of the head, chosen through a ring ordered by bit-reversed index.
void replaceDownHead(const subset::Params& p, Backends& b) {
  // With 30 backends and only 3 down, u is 1, the tail is just 29 and the ring holds just 3.
  // Entries 3 and 29 of the order trade places, so 29 is met where 3 would have been.
  const int64_t total = p.TotalSize;
  const auto u = static_cast<int64_t>(b.unhealthy.size());
  std::vector<ringEntry> ring;
  for (int64_t d : p.Down) {
    if (d >= 0 && d < total - u) ring.push_back({bitreverse64(static_cast<uint64_t>(d)), d});
  }
  std::sort(ring.begin(), ring.end(), [](const ringEntry& a, const ringEntry& b) { return a.Position < b.Position; });
  const auto size = static_cast<int64_t>(ring.size());
  bitmap::Bitmap presence = bitmap::New(size);
  presence.SetRange(0, size);
  for (int64_t k = total - 1; k >= total - u; --k) {
    if (b.unhealthy.count(k) != 0) continue;
    const uint64_t position = bitreverse64(static_cast<uint64_t>(k));
    const int64_t from = std::lower_bound(ring.begin(), ring.end(), position,
                                          [](const ringEntry& e, uint64_t pos) { return e.Position < pos; }) -
                         ring.begin();
    // Looks for the first unused ring entry at or after the position, then wraps to the start.
    // Clearing the entry below keeps it from being replaced twice.
    int64_t at = presence.NextSetInRange(from, size);
    if (at < 0) at = presence.NextSetInRange(0, from);
    if (at < 0) break;
    std::swap(b.order[k], b.order[ring[at].Backend]);
    presence.Clear(at);
  }
}

Backends generateBackends(const subset::Params& p, const internalParams& ip) {
  Backends b;
  // The table is rounded up to whole groups: 25 backends get 30 entries, and the walk skips 25 to
  // 29.
  b.order.resize(ip.NumLots * kGroupSize);
  for (size_t i = 0; i < b.order.size(); ++i) b.order[i] = static_cast<int64_t>(i);
  for (int64_t d : p.Down) {
    if (d >= 0 && d < p.TotalSize) b.unhealthy.insert(d);
  }
  replaceDownHead(p, b);
  // One generator runs through all groups in order, so a group's shuffle depends on the draws made
  // before it.
  stable::PCGRand32 rand(static_cast<uint64_t>(ip.Major));
  for (int64_t l = 0; l < ip.NumLots; ++l) {
    int64_t* group = b.order.data() + l * kGroupSize;
    stable::Shuffle(rand, kGroupSize, [group](int64_t i, int64_t j) { std::swap(group[i], group[j]); });
  }
  return b;
}

}  // namespace

std::vector<int64_t> generateLots(int64_t numLots) {
  // For 5 lots e is 3, and the reversed values 0 4 2 6 1 5 3 7 lose those of 5 and above, leaving
  // 0 4 2 1 3. A single lot is handled apart, as a 32-bit shift by 32 is undefined.
  const int e = numLots <= 1 ? 0 : std::bit_width(static_cast<uint64_t>(numLots - 1));
  if (e >= 32) return {};
  std::vector<int64_t> lots;
  for (uint64_t i = 0; i < (uint64_t{1} << e); ++i) {
    const int64_t v = e == 0 ? 0 : bitreverse32(static_cast<uint32_t>(i)) >> (32 - e);
    if (v < numLots) lots.push_back(v);
  }
  return lots;
}

std::vector<int64_t> BalancedSubsetter::Subset(const subset::Params& p) const {
  if (p.TotalSize <= 0 || p.SubsetSize <= 0) return {};
  const internalParams ip = makeParams(p, FrontendID);
  const std::vector<int64_t> groups = generateLots(ip.NumLots);
  const Backends backends = generateBackends(p, ip);
  const auto lots = static_cast<int64_t>(groups.size());

  std::vector<int64_t> result;
  int64_t seen = 0;
  for (int64_t m = 0; m < kGroupSize; ++m) {
    const int64_t minor = (ip.Minor + m) % kGroupSize;
    for (int64_t t = 0; t < lots; ++t) {
      if (seen >= p.SubsetSize) return result;
      const int64_t group = groups[(ip.Offset + t) % lots];
      const int64_t b = backends.order[group * kGroupSize + minor];
      if (b >= p.TotalSize) continue;
      // A down backend uses up a place, so the walk does not reach further because of it and the
      // result may be shorter than SubsetSize. Entries past TotalSize use up none.
      ++seen;
      if (backends.unhealthy.count(b) == 0) result.push_back(b);
    }
  }
  return result;
}

}  // namespace quietmark
