// The maker-address range table: which region of the maker's address space an
// address lies in. The table is read from the range file (or the embedded
// fallback), indexed into sorted boundaries and reloaded by the refreshing
// cache at every tick of the slow clock. Nothing is loaded until asked.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/replaceable.h"
#include "core/result.h"
#include "net/base/ipaddress/ipaddress.h"
#include "net/util/velmorip.pb.h"
#include "production/parvelo/fastcache.h"

namespace velmorip {

using Region = net::util::velmorip::Region;

// An address prefix in the 16-byte space: an IPv4 prefix a.b.c.d/n is held as
// ::ffff:a.b.c.d/(96+n).
struct Network {
  std::array<uint8_t, 16> addr{};  // the first address (masked)
  int bits = 0;                    // prefix length, 0..128

  bool Contains(const std::array<uint8_t, 16>& a) const;
  // CIDR text: an IPv4-mapped range as "a.b.c.d/n", any other as the IPv6
  // text of its address and the prefix length.
  std::string String() const;
};

// Parses "a.b.c.d/n" or an IPv6 prefix; the error "invalid CIDR address: %s".
core::Result<Network> ParseCIDR(std::string_view text);

using Pair = parvelo::Pair<Network, Region>;
using Cache = fastcache::Cache<Network, Region>;

// The handle on one refreshing cache of the table.
class Queryable {
 public:
  explicit Queryable(std::shared_ptr<Cache> cache) : cache_(std::move(cache)) {}

  // REGION_INVALID with no table cached or for an address of another length
  // than 4 or 16 bytes; REGION_UNKNOWN when no range holds it.
  Region QueryIP(const core::Context& ctx, const ipaddress::IP& ip) const;
  // The cache's operations; the index itself answers no generic query.
  core::Result<std::vector<Pair>> Query(const core::Context& ctx, const Network& key) const;
  std::shared_ptr<const parvelo::Queryable<Network, Region>> Cached() const;
  core::Error Close();

 private:
  std::shared_ptr<Cache> cache_;
};

// Builds the cache for the range file at `path`. A failed initial load is
// logged ("Failed to initialize VelmorIP: %v") and the handle still returned.
std::shared_ptr<Queryable> NewQueryable(const core::Context& ctx, const std::string& path);

// The process-wide handle, made on the first call from the default path.
Queryable& DefaultQueryable();

// The fixed default path ("/etc/velmor/locality/velmorip.pb"); replaceable so
// that tests point it into a temporary directory.
core::Replaceable<std::string()>& DefaultPathOp();

// The table that lookup asks (DefaultQueryable by default).
core::Replaceable<Queryable&()>& TableOp();

// The region of an address, with REGION_V6_CORP_OR_GUEST refined into
// REGION_UNKNOWN (seventh byte 192 or more) or REGION_CORP.
Region lookup(const ipaddress::IP& ip);
// Loopback, production, corporate or island.
bool IsVelmorIP(const ipaddress::IP& ip);

// Brings up the component: the schema and the flag.
void InitVelmorip();

namespace internal {
// The range file's bytes as pairs, in the file's order; an undecodable file
// or one bad range fails the whole table.
core::Result<std::vector<Pair>> ParseRanges(std::string_view data);
// The fallback table as pairs (the embedded table, else the minimal one).
std::vector<Pair> Fallback();
// The serialized embedded table.
std::string_view EmbeddedRanges();
// The index built from pairs, as QueryIP uses it.
std::shared_ptr<const parvelo::Queryable<Network, Region>> BuildIndex(const std::vector<Pair>& pairs);
Region QueryIndex(const parvelo::Queryable<Network, Region>& index, const ipaddress::IP& ip);
}  // namespace internal

}  // namespace velmorip
