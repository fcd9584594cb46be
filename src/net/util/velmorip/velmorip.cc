// The range file loader with its fallback, the boundary index and its search.
#include "net/util/velmorip/velmorip.h"

#include <errno.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/log/log_init.h"
#include "core/component.h"
#include "core/env.h"
#include "core/fileutil.h"
#include "core/format.h"
#include "core/syserror.h"
#include "net/proto2/proto/schema_link.h"

namespace velmorip {
namespace internal {
// Maps an IP address to the region of the longest network prefix that holds it. FileLoader reads
// the range file, or takes the fallback table, into network and region pairs; IndexBuilder turns
// these into a sorted Index, and the cache holds the result. A lookup goes from lookup through
// TableOp to Queryable, which searches the cached index. Networks use 16-byte addresses
// throughout, with IPv4 mapped under ::ffff:0:0/96, so an IPv4 /8 is stored as 104 bits.
extern const unsigned char kEmbeddedRanges[];
extern const size_t kEmbeddedRangesSize;
}  // namespace internal

namespace {

constexpr char kDefaultPath[] = "/etc/velmor/locality/velmorip.pb";
using Addr = std::array<uint8_t, 16>;

// The input must not exceed 16 bytes, or the copy runs past the array. Shorter input is padded at
// the end, so a 4-byte IPv4 address has to be in its mapped form before it comes here.
Addr Bytes16(const std::string& b) {
  Addr a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// Reads eight bytes as a big-endian number, so comparing the high halves and then the low halves
// orders addresses as their bytes do.
uint64_t Half(const Addr& a, size_t from) {
  uint64_t v = 0;
  for (size_t i = from; i < from + 8; ++i) v = v << 8 | a[i];
  return v;
}

// Converts the ranges in order; one bad prefix fails the whole table.
core::Result<std::vector<Pair>> ToPairs(const net::util::velmorip::Ranges& ranges) {
  std::vector<Pair> pairs;
  pairs.reserve(static_cast<size_t>(ranges.ranges_size()));
  for (const auto& r : ranges.ranges()) {
    core::Result<Network> n = ParseCIDR(r.cidr());
    if (!n.ok()) return n.error();
    pairs.push_back({*n, r.region()});
  }
  return pairs;
}

// The index: boundaries sorted ascending, each with the region in force from
// it up to the next one.
class Index final : public parvelo::Queryable<Network, Region> {
 public:
  struct Boundary {
    uint64_t base1;  // high half
    uint64_t base2;  // low half
    Region region;
  };

  explicit Index(const std::vector<Pair>& pairs) {
    std::set<std::pair<uint64_t, uint64_t>> seen;
    auto add = [&](const Addr& a) {
      const std::pair<uint64_t, uint64_t> key{Half(a, 0), Half(a, 8)};
      // Networks often share an edge. The region depends on the address alone, so a repeated
      // boundary would add nothing.
      if (!seen.insert(key).second) return;
      table_.push_back({key.first, key.second, BestMatch(pairs, a)});
    };
    // The zero address gives every lookup a boundary at or below it; the searches rely on that and
    // have no case for a miss.
    add(Addr{});
    for (const Pair& p : pairs) {
      add(p.Key.addr);
      // The address right after the network; none at the top of the space.
      Addr next = p.Key.addr;
      for (int bit = p.Key.bits; bit < 128; ++bit) next[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
      int i = 15;
      for (; i >= 0; --i) {
        if (++next[i] != 0) break;
      }
      if (i >= 0) add(next);
    }
    std::stable_sort(table_.begin(), table_.end(), [](const Boundary& a, const Boundary& b) {
      return a.base1 != b.base1 ? a.base1 < b.base1 : a.base2 < b.base2;
    });
    constexpr uint64_t kV4First = 0xffff00000000ULL, kV4Last = 0xffffffffffffULL;
    for (size_t i = 0; i < table_.size(); ++i) {
      // The table is sorted, so the last assignment wins: lo_ ends at the last boundary not above
      // ::ffff:0:0. That boundary may lie below the IPv4 block, and its region is then in force at
      // the block's start.
      if (table_[i].base1 == 0 && table_[i].base2 <= kV4First) lo_ = i;
      // One past the last boundary that is not above ::ffff:255.255.255.255.
      if (table_[i].base1 == 0 && table_[i].base2 <= kV4Last) hi_ = i + 1;
    }
    if (hi_ < lo_ + 1) hi_ = lo_ + 1;
  }

  core::Result<std::vector<Pair>> Query(const core::Context&, const Network&) const override {
    return core::New("not implemented: use QueryIP instead");
  }

  Region QueryIP(const ipaddress::IP& ip) const {
    const std::string& b = ip.bytes();
    size_t lo = 0, hi = table_.size();
    if (b.size() == 4) {
      // Builds the low half of the mapped address. Its high half is zero, as it is for the
      // boundaries from lo_ to hi_, so this search compares base2 alone.
      const uint64_t v = 0xffff00000000ULL | uint64_t{static_cast<uint8_t>(b[0])} << 24 |
                         uint64_t{static_cast<uint8_t>(b[1])} << 16 | uint64_t{static_cast<uint8_t>(b[2])} << 8 |
                         uint64_t{static_cast<uint8_t>(b[3])};
      lo = lo_;
      hi = hi_;
      // Throughout the loop the boundary at lo is at or below the address, and the one at hi, if
      // there is one, is above it. When they are adjacent, lo holds the region in force.
      while (lo + 1 < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (table_[mid].base2 <= v) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      return table_[lo].region;
    }
    if (b.size() != 16) return net::util::velmorip::REGION_INVALID;
    const Addr a = Bytes16(b);
    const uint64_t h = Half(a, 0), l = Half(a, 8);
    while (lo + 1 < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const Boundary& m = table_[mid];
      if (m.base1 < h || (m.base1 == h && m.base2 <= l)) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    return table_[lo].region;
  }

 private:
  // The holding network with the longest prefix, the earlier on a tie.
  static Region BestMatch(const std::vector<Pair>& pairs, const Addr& a) {
    const Pair* best = nullptr;
    for (const Pair& p : pairs) {
      // The strict comparison keeps the earlier pair when two prefixes are equally long.
      if (p.Key.Contains(a) && (best == nullptr || p.Key.bits > best->Key.bits)) best = &p;
    }
    return best ? best->Value : net::util::velmorip::REGION_UNKNOWN;
  }

  std::vector<Boundary> table_;
  // The slice of the table that covers the mapped IPv4 block, with hi_ exclusive.
  size_t lo_ = 0, hi_ = 1;
};

class FileLoader final : public parvelo::Loader<Network, Region> {
 public:
  explicit FileLoader(std::string path) : path_(std::move(path)) {}

  core::Error Close() override { return core::Error(); }

  // Each path returns a table and none an error: an unreadable or unparsable file gives the
  // fallback.
  core::Result<parvelo::Indexable<Network, Region>> Load(const core::Context&) override {
    core::Result<std::string> data = core::ReadFile(path_);
    if (!data.ok()) {
      const core::SysError* sys = core::As<core::SysError>(data.error());
      // The warning is limited to a missing file at the default path; other failures take the
      // fallback without a log line here.
      if (sys != nullptr && sys->errnum() == ENOENT && path_ == DefaultPathOp()()) {
        if (core::Getenv("IS_VELMOR_IP_PARVELO_NO_WARNING") != "1") {
          logging::Warningf(
              "Cannot find %s needed by IsVelmorIP. The built-in fallback table is used; see the locality data "
              "notes of the platform handbook.",
              path_);
        }
      }
      return internal::Fallback();
    }
    core::Result<std::vector<Pair>> pairs = internal::ParseRanges(*data);
    if (!pairs.ok()) return internal::Fallback();
    return std::move(*pairs);
  }

 private:
  std::string path_;
};

class IndexBuilder final : public parvelo::Indexer<Network, Region> {
 public:
  core::Result<std::shared_ptr<const parvelo::Queryable<Network, Region>>> Index(
      const core::Context&, const parvelo::Indexable<Network, Region>& content) override {
    return internal::BuildIndex(content);
  }
};

}  // namespace

// Compares byte by byte under the prefix mask. For 100 bits, bytes 0 to 11 use 0xff, byte 12 has 4
// bits left and uses 0xf0, and the rest use 0. The stored address is not masked, so its host bits
// must already be zero, as ParseCIDR leaves them.
bool Network::Contains(const Addr& a) const {
  for (int i = 0; i < 16; ++i) {
    const int left = bits - i * 8;
    const uint8_t mask = left >= 8 ? 0xff : left <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - left));
    if ((a[i] & mask) != addr[i]) return false;
  }
  return true;
}

std::string Network::String() const {
  const std::string bytes(addr.begin(), addr.end());
  // The explicit length is needed because the prefix begins with zero bytes, which would otherwise
  // end the string.
  constexpr std::string_view kMappedPrefix("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
  if (bits >= 96 && std::string_view(bytes).substr(0, 12) == kMappedPrefix) {
    return core::Sprintf("%s/%d", ipaddress::IP(bytes.substr(12)).String(), bits - 96);
  }
  return core::Sprintf("%s/%d", ipaddress::IP(bytes).String(), bits);
}

core::Result<Network> ParseCIDR(std::string_view text) {
  const core::Error bad = core::New(core::Sprintf("invalid CIDR address: %s", text));
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad;
  const std::string_view address = text.substr(0, slash), digits = text.substr(slash + 1);
  const std::optional<ipaddress::IP> ip = ipaddress::IP::Parse(address);
  // At most three digits are accepted, so the number stays below 1000 and cannot overflow; leading
  // zeros pass.
  if (!ip || digits.empty() || digits.size() > 3) return bad;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad;
    n = n * 10 + (c - '0');
  }
  // The notation sets the limit and the offset: without a colon the length is at most 32 and
  // counts from bit 96.
  const bool v4_text = address.find(':') == std::string_view::npos;
  if (n > (v4_text ? 32 : 128)) return bad;
  Network net;
  net.bits = v4_text ? 96 + n : n;
  net.addr = Bytes16(ip->bytes());
  for (int bit = net.bits; bit < 128; ++bit) net.addr[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  return net;
}

// Does not start a load: without a cached index the answer is REGION_INVALID.
Region Queryable::QueryIP(const core::Context&, const ipaddress::IP& ip) const {
  const auto cached = cache_->Cached();
  if (!cached) return net::util::velmorip::REGION_INVALID;
  return internal::QueryIndex(*cached, ip);
}

core::Result<std::vector<Pair>> Queryable::Query(const core::Context& ctx, const Network& key) const {
  return cache_->Query(ctx, key);
}

std::shared_ptr<const parvelo::Queryable<Network, Region>> Queryable::Cached() const { return cache_->Cached(); }

core::Error Queryable::Close() { return cache_->Close(); }

std::shared_ptr<Queryable> NewQueryable(const core::Context& ctx, const std::string& path) {
  Cache::Created created = Cache::New(ctx, std::make_shared<FileLoader>(path), std::make_shared<IndexBuilder>());
  // The failure is logged and not reported to the caller, who gets an object either way.
  if (created.err) logging::Errorf("Failed to initialize VelmorIP: %v", created.err);
  return std::make_shared<Queryable>(std::move(created.cache));
}

Queryable& DefaultQueryable() {
  // Made once; callers that arrive meanwhile wait for it.
  static auto* table = new std::shared_ptr<Queryable>(NewQueryable(core::Context::Background(), DefaultPathOp()()));
  return **table;
}

core::Replaceable<std::string()>& DefaultPathOp() {
  static auto* op = new core::Replaceable<std::string()>([] { return std::string(kDefaultPath); });
  return *op;
}

core::Replaceable<Queryable&()>& TableOp() {
  // The default table is made when the operation is first called, so a replacement installed
  // earlier keeps the file from being read.
  static auto* op = new core::Replaceable<Queryable&()>([]() -> Queryable& { return DefaultQueryable(); });
  return *op;
}

// One region covers two kinds of IPv6 address, told apart by byte 6: 192 and above gives
// REGION_UNKNOWN, anything lower REGION_CORP. The size test keeps a 4-byte address from being read
// past its end.
Region lookup(const ipaddress::IP& ip) {
  const Region r = TableOp()().QueryIP(core::Context::Background(), ip);
  if (r != net::util::velmorip::REGION_V6_CORP_OR_GUEST) return r;
  const std::string& b = ip.bytes();
  if (b.size() > 6 && static_cast<uint8_t>(b[6]) >= 192) return net::util::velmorip::REGION_UNKNOWN;
  return net::util::velmorip::REGION_CORP;
}

// REGION_UNKNOWN and REGION_INVALID both give false, so an address counts as outside while no
// table is cached.
bool IsVelmorIP(const ipaddress::IP& ip) {
  switch (lookup(ip)) {
    case net::util::velmorip::REGION_LOOPBACK:
    case net::util::velmorip::REGION_PRODUCTION:
    case net::util::velmorip::REGION_CORP:
    case net::util::velmorip::REGION_ISLAND:
      return true;
    default:
      return false;
  }
}

void InitVelmorip() {
  PRENDIX_COMPONENT_INIT("net/util/velmorip") {
    flag::InitFlag();
    logging::InitLog();
    proto2::KeepLinked(descriptor_table_net_2futil_2fvelmorip_2eproto);
    // Declared and parsed; the default table is read from the fixed path all
    // the same.
    flag::String("parvelo_velmorip_data", kDefaultPath, "Location of the velmorip.pb file");
  };
}

namespace internal {

std::string_view EmbeddedRanges() {
  return {reinterpret_cast<const char*>(kEmbeddedRanges), kEmbeddedRangesSize};
}

core::Result<std::vector<Pair>> ParseRanges(std::string_view data) {
  net::util::velmorip::Ranges ranges;
  // The protobuf call takes an int length, so larger input is refused before the cast could change
  // its value.
  if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !ranges.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return core::New("velmorip: cannot parse the range file");
  }
  return ToPairs(ranges);
}

// If the embedded table does not parse or holds a bad prefix, two loopback ranges remain, so the
// result is not empty on that path. Dereferencing the parse results relies on both literals being
// valid.
std::vector<Pair> Fallback() {
  net::util::velmorip::Ranges ranges;
  if (ranges.ParseFromArray(kEmbeddedRanges, static_cast<int>(kEmbeddedRangesSize))) {
    core::Result<std::vector<Pair>> pairs = ToPairs(ranges);
    if (pairs.ok()) return std::move(*pairs);
  }
  return {{*ParseCIDR("127.0.0.0/8"), net::util::velmorip::REGION_LOOPBACK},
          {*ParseCIDR("::1/128"), net::util::velmorip::REGION_LOOPBACK}};
}

std::shared_ptr<const parvelo::Queryable<Network, Region>> BuildIndex(const std::vector<Pair>& pairs) {
  return std::make_shared<Index>(pairs);
}

Region QueryIndex(const parvelo::Queryable<Network, Region>& index, const ipaddress::IP& ip) {
  // The cache holds only indexes built here.
  return static_cast<const Index&>(index).QueryIP(ip);
}

}  // namespace internal

}  // namespace velmorip
