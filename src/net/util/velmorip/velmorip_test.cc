// The maker-address table: ranges and best matches, the loader's fallback and
// warning, the cache's failed first load, the lookups and the embedded table.
#include "net/util/velmorip/velmorip.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include <google/protobuf/descriptor.h>

#include "base/flag/flag.h"
#include "core/scoped_env.h"
#include "core/temp_dir.h"
#include "production/parvelo/slowclock.h"
#include "production/testing/log_capture.h"

namespace velmorip {
namespace {

namespace v = net::util::velmorip;

// Checks the range table at three levels: prefixes parsed and indexed in memory, serialized range
// bytes, and handles that load real files. Small helpers turn literal prefix and region lists into
// pairs for the index or into file bytes for the loader, so a case is written the same way at each
// level. The file-backed tests share process-wide state (the log capture, the default path, the
// table asked by lookup and the slow clock), so they drain the log first and replace paths and
// tables only within a scope.
ipaddress::IP IP(const char* text) { return *ipaddress::IP::Parse(text); }
// The 4-byte form of a dotted address.
ipaddress::IP IP4(const char* text) { return *IP(text).To4(); }

// Keeps the list's order, which matters when two ranges are equal. Each parse result is
// dereferenced unchecked, so the prefixes given here must be valid; bad ones go through
// Serialized.
std::vector<Pair> Pairs(std::initializer_list<std::pair<const char*, Region>> ranges) {
  std::vector<Pair> out;
  for (const auto& [cidr, region] : ranges) out.push_back({*ParseCIDR(cidr), region});
  return out;
}

// Builds a new index for each call and asks it directly, with no file, cache or fallback involved.
// The temporary index lives until the full expression ends, so the reference passed on stays
// valid.
Region Query(const std::vector<Pair>& pairs, const ipaddress::IP& ip) {
  return internal::QueryIndex(*internal::BuildIndex(pairs), ip);
}

// The test's files, in a directory of its own.
class TestFiles {
 public:
  // Writing a name again replaces its contents, which the reload test relies on. The stream is a
  // temporary, closed at the end of its statement, so the bytes are written out before the path is
  // returned.
  std::string Write(const std::string& name, const std::string& data) const {
    const std::string p = dir_.File(name);
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  // Only names the file and does not create it, so a test can point the loader at a path where
  // nothing exists.
  std::string Path(const std::string& name) const { return dir_.File(name); }

 private:
  core::TempDir dir_{"velmorip"};
};

std::string Serialized(std::initializer_list<std::pair<const char*, Region>> ranges) {
  v::Ranges r;
  for (const auto& [cidr, region] : ranges) {
    v::Range* x = r.add_ranges();
    x->set_cidr(cidr);
    x->set_region(region);
  }
  return r.SerializeAsString();
}

production::testing::LogCapture& Sink() { return production::testing::LogCapture::Get(); }

TEST(VelmorIP, RangesAndBestMatch) {
  const auto nested = Pairs({{"10.0.0.0/8", v::REGION_PRODUCTION}, {"10.1.0.0/16", v::REGION_CORP}});
  const auto everything = Pairs({{"::/0", v::REGION_CORP}, {"10.0.0.0/8", v::REGION_PRODUCTION}});
  const auto mapped = Pairs({{"::ffff:10.0.0.0/104", v::REGION_PRODUCTION}, {"10.1.0.0/16", v::REGION_CORP}});
  // This range runs to the last address of the space, so no address after it can mark its end.
  const auto top = Pairs({{"ffff::/16", v::REGION_ISLAND}});
  const struct {
    const std::vector<Pair>* table;
    ipaddress::IP ip;
    Region want;
  } kCases[] = {
      {&nested, IP4("10.1.2.3"), v::REGION_CORP},
      {&nested, IP("10.1.2.3"), v::REGION_CORP},  // ::ffff:10.1.2.3 as 16 bytes
      {&nested, IP4("10.2.0.1"), v::REGION_PRODUCTION},
      {&nested, IP("10.2.0.1"), v::REGION_PRODUCTION},
      {&nested, IP4("11.0.0.0"), v::REGION_UNKNOWN},
      {&nested, IP4("9.255.255.255"), v::REGION_UNKNOWN},
      {&nested, IP("::"), v::REGION_UNKNOWN},
      {&nested, ipaddress::IP(std::string(5, '\0')), v::REGION_INVALID},
      {&everything, IP4("10.0.0.1"), v::REGION_PRODUCTION},
      {&everything, IP("10.0.0.1"), v::REGION_PRODUCTION},
      {&everything, IP4("11.0.0.1"), v::REGION_CORP},
      {&everything, IP("2001:db8::1"), v::REGION_CORP},
      {&everything, IP("::"), v::REGION_CORP},
      {&mapped, IP4("10.1.2.3"), v::REGION_CORP},
      {&mapped, IP4("10.2.0.1"), v::REGION_PRODUCTION},
      {&mapped, IP("10.2.0.1"), v::REGION_PRODUCTION},
      {&mapped, IP4("11.0.0.0"), v::REGION_UNKNOWN},
      {&top, IP("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), v::REGION_ISLAND},
      {&top, IP("fffe::"), v::REGION_UNKNOWN},
  };
  for (const auto& c : kCases) EXPECT_EQ(Query(*c.table, c.ip), c.want) << c.ip.String();

  // The length limit follows the form of the text: 32 for dotted IPv4, 128 for IPv6. A bare
  // address without a length is refused too.
  EXPECT_FALSE(ParseCIDR("10.0.0.0/33").ok());
  EXPECT_FALSE(ParseCIDR("10.0.0.0").ok());
  EXPECT_FALSE(ParseCIDR("::/129").ok());
  EXPECT_EQ(ParseCIDR("10.0.0.0/x").error().Message(), "invalid CIDR address: 10.0.0.0/x");
}

TEST(VelmorIP, NetworkTextForm) {
  const std::pair<std::string, std::string> kCases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.0.2.0/24", "192.0.2.0/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"::/0", "::/0"},
      {"::ffff:198.51.100.0/120", "198.51.100.0/24"},
  };
  for (const auto& [text, want] : kCases) {
    core::Result<Network> net = ParseCIDR(text);
    ASSERT_TRUE(net.ok()) << text;
    EXPECT_EQ(net->String(), want) << text;
  }
}

// The linear rule in the 16-byte space against the index, over random tables.
TEST(VelmorIP, IndexAgreesWithTheLinearBestMatch) {
  // The fixed seed gives the same engine sequence on each run, so a failing table can be
  // reproduced.
  std::mt19937_64 rng(20261213);
  auto random16 = [&](int kind) {
    std::string b(16, '\0');
    if (kind == 0) {  // IPv4-mapped, in a small space so ranges nest and overlap
      b[10] = b[11] = '\xff';
      b[12] = static_cast<char>(10 + rng() % 2);
      b[13] = static_cast<char>(rng() % 4);
      for (int i = 14; i < 16; ++i) b[i] = static_cast<char>(rng());
    } else {
      b[0] = '\x20';
      b[1] = static_cast<char>(rng() % 2);
      for (int i = 2; i < 16; ++i) b[i] = static_cast<char>(rng() % 4);
    }
    return ipaddress::IP(b);
  };
  for (int round = 0; round < 60; ++round) {
    std::vector<Pair> pairs;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      const int kind = static_cast<int>(rng() % 3);  // 0: IPv4, 1: IPv4-mapped text, 2: IPv6
      // Kinds 0 and 1 both start from a mapped address and differ only in how the prefix is
      // written below.
      const ipaddress::IP base = random16(kind == 2 ? 1 : 0);
      std::string text;
      if (kind == 0) {
        text = base.String() + "/" + std::to_string(rng() % 33);
      } else if (kind == 1) {
        text = "::ffff:" + base.String() + "/" + std::to_string(96 + rng() % 33);
      } else {
        // Lengths run from 0 to 128. As the first byte is 0x20, a length of 0, 1 or 2 masks the
        // address to ::, and such a range holds the IPv4-mapped addresses as well.
        text = base.String() + "/" + std::to_string(rng() % 129);
      }
      const auto net = ParseCIDR(text);
      ASSERT_TRUE(net.ok()) << text;
      pairs.push_back({*net, static_cast<Region>(1 + rng() % 6)});
    }
    const auto index = internal::BuildIndex(pairs);
    for (int q = 0; q < 200; ++q) {
      const ipaddress::IP ip = random16(static_cast<int>(rng() % 2));
      std::array<uint8_t, 16> a{};
      std::copy(ip.bytes().begin(), ip.bytes().end(), a.begin());
      const Pair* best = nullptr;
      for (const Pair& p : pairs) {
        if (p.Key.Contains(a) && (best == nullptr || p.Key.bits > best->Key.bits)) best = &p;
      }
      const Region want = best ? best->Value : v::REGION_UNKNOWN;
      EXPECT_EQ(internal::QueryIndex(*index, ip), want) << ip.String();
      // Only an IPv4-mapped address has a 4-byte form; both forms must give the same region.
      if (const auto four = ip.To4()) {
        EXPECT_EQ(internal::QueryIndex(*index, *four), want) << four->String();
      }
    }
  }
}

TEST(VelmorIP, EmbeddedTable) {
  v::Ranges ranges;
  ASSERT_TRUE(ranges.ParseFromString(std::string(internal::EmbeddedRanges())));
  // The counts here and below pin the table's contents, so a change to the embedded table needs a
  // matching change here: 16 + 34 ranges by family and 3 + 30 + 12 + 4 + 1 by region both make 50.
  ASSERT_EQ(ranges.ranges_size(), 50);
  int v4 = 0, v6 = 0;
  std::map<Region, int> regions;
  // The documentation and benchmarking blocks that hold the ranges other than loopback. Only the
  // keys are read; the region is a filler.
  const auto blocks = Pairs({{"192.0.2.0/24", v::REGION_INVALID},
                             {"198.51.100.0/24", v::REGION_INVALID},
                             {"203.0.113.0/24", v::REGION_INVALID},
                             {"198.18.0.0/15", v::REGION_INVALID},
                             {"2001:db8::/32", v::REGION_INVALID}});
  const Network loopback4 = *ParseCIDR("127.0.0.0/8"), loopback6 = *ParseCIDR("::1/128");
  for (const v::Range& r : ranges.ranges()) {
    (r.cidr().find(':') == std::string::npos ? v4 : v6)++;
    regions[r.region()]++;
    const Network n = *ParseCIDR(r.cidr());
    bool inside = false;
    const Network& home = r.region() == v::REGION_LOOPBACK ? (n.bits == 128 ? loopback6 : loopback4) : n;
    if (r.region() == v::REGION_LOOPBACK) {
      inside = home.Contains(n.addr) && n.bits >= home.bits;
    } else {
      // Holding the first address is not enough: 2001:db8::/31 starts inside 2001:db8::/32 but is
      // wider, and the length comparison rejects it.
      for (const Pair& b : blocks) inside |= b.Key.Contains(n.addr) && n.bits >= b.Key.bits;
    }
    EXPECT_TRUE(inside) << r.cidr();
  }
  EXPECT_EQ(v4, 16);
  EXPECT_EQ(v6, 34);
  EXPECT_EQ(regions, (std::map<Region, int>{{v::REGION_LOOPBACK, 3},
                                            {v::REGION_PRODUCTION, 30},
                                            {v::REGION_CORP, 12},
                                            {v::REGION_V6_CORP_OR_GUEST, 4},
                                            {v::REGION_ISLAND, 1}}));
  EXPECT_EQ(Query(internal::Fallback(), IP4("127.0.0.1")), v::REGION_LOOPBACK);
  EXPECT_EQ(Query(internal::Fallback(), IP("::1")), v::REGION_LOOPBACK);
}

TEST(VelmorIP, RangeFileBytes) {
  const struct {
    const char* name;
    std::string data;
    std::vector<std::string> cidrs;  // the table's ranges in order, when read
    const char* error;               // else the error's start
  } kCases[] = {
      {"empty file", "", {}, nullptr},
      {"two ranges", Serialized({{"10.0.0.0/8", v::REGION_ISLAND}, {"2001:db8::/32", v::REGION_CORP}}),
       {"10.0.0.0/8", "2001:db8::/32"}, nullptr},
      {"undecodable bytes", std::string("\xff\xff\xff", 3), {}, "velmorip: cannot parse the range file"},
      {"one bad range", Serialized({{"10.0.0.0/8", v::REGION_ISLAND}, {"10.0.0.0/99", v::REGION_CORP}}), {},
       "invalid CIDR address: 10.0.0.0/99"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Empty bytes decode to a message without ranges, so parsing succeeds with no pairs. It is the
    // cache's first load that refuses such a table.
    const core::Result<std::vector<Pair>> pairs = internal::ParseRanges(c.data);
    if (c.error != nullptr) {
      ASSERT_FALSE(pairs.ok());
      // The whole message is compared, not just a prefix of it.
      EXPECT_EQ(pairs.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(pairs.ok()) << pairs.error().Message();
    std::vector<std::string> cidrs;
    for (const Pair& p : *pairs) cidrs.push_back(p.Key.String());
    EXPECT_EQ(cidrs, c.cidrs);
  }
}

class VelmorIPFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static_cast<void>(core::Now());
    InitVelmorip();
    // Drops records left by earlier tests or by the set-up, so that the counts below start from
    // zero.
    Sink().Take();
  }
  TestFiles dir_;
};

TEST_F(VelmorIPFileTest, FallbackAndMissingFileWarning) {
  const auto ctx = core::Context::Background();
  // One bad prefix replaces the whole file by the embedded table.
  const std::string bad =
      dir_.Write("bad.pb", Serialized({{"10.0.0.0/8", v::REGION_ISLAND}, {"10.0.0.0/99", v::REGION_CORP}}));
  auto q = NewQueryable(ctx, bad);
  EXPECT_EQ(q->QueryIP(ctx, IP4("10.0.0.1")), v::REGION_UNKNOWN);
  EXPECT_EQ(q->QueryIP(ctx, IP4("127.0.0.1")), v::REGION_LOOPBACK);
  EXPECT_EQ(q->QueryIP(ctx, IP4("192.0.2.1")), v::REGION_PRODUCTION);
  // With a table loaded, the generic query reaches the index and is refused there; with none, the
  // cache answers with a different error.
  EXPECT_EQ(q->Query(ctx, Network{}).error().Message(), "not implemented: use QueryIP instead");

  const std::string missing = dir_.Path("velmorip.pb");
  // The warning depends on the loaded path being the default one, so the default is pointed at the
  // missing file. The replacement lasts as long as this guard, and the string it captures by
  // reference is declared before it.
  auto path = DefaultPathOp().ScopedReplace([&] { return missing; });
  const std::string warning = "Cannot find " + missing + " needed by IsVelmorIP.";
  const struct {
    // Only "1" among these values silences the warning; "true" does not.
    const char* quiet;  // IS_VELMOR_IP_PARVELO_NO_WARNING, or unset
    std::string path;
    bool warned;
  } kCases[] = {
      {"1", missing, false},
      {"true", missing, true},
      {nullptr, missing, true},
      {nullptr, dir_.Path("elsewhere.pb"), false},
  };
  for (const auto& c : kCases) {
    // Set before the handle is made, because the warning is decided during that first load.
    core::ScopedEnv env("IS_VELMOR_IP_PARVELO_NO_WARNING", c.quiet);
    auto fallback = NewQueryable(ctx, c.path);
    EXPECT_EQ(fallback->QueryIP(ctx, IP("::1")), v::REGION_LOOPBACK);
    // Taken in each round, so a round counts only its own records. The first round expects none,
    // which also holds the earlier load of the bad file to silence.
    const auto records = Sink().Take();
    ASSERT_EQ(records.size(), c.warned ? 1u : 0u) << (c.quiet ? c.quiet : "unset");
    if (c.warned) {
      EXPECT_EQ(records[0].severity, 'W');
      // A search limited to position 0 tests for a prefix, leaving the rest of the message free.
      EXPECT_EQ(records[0].message.rfind(warning, 0), 0u) << records[0].message;
    }
  }
}

TEST_F(VelmorIPFileTest, FileWithoutRangesUntilATickLoadsAGoodOne) {
  const auto ctx = core::Context::Background();
  // Unlike a bad or missing file, one that decodes to no ranges does not bring in the fallback:
  // the load fails and nothing is cached.
  const std::string path = dir_.Write("empty.pb", "");
  auto q = NewQueryable(ctx, path);
  const auto records = Sink().Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, 'E');
  EXPECT_EQ(records[0].message, "Failed to initialize VelmorIP: failed to do initial cache load");
  EXPECT_EQ(q->QueryIP(ctx, IP4("10.0.0.1")), v::REGION_INVALID);
  EXPECT_EQ(q->Query(ctx, Network{}).error().Message(), "no cached queryable");

  // Same path as before, since the cache goes on reading the path it was made with.
  dir_.Write("empty.pb", Serialized({{"10.0.0.0/8", v::REGION_PRODUCTION}}));
  // The lookups follow at once, so the test counts on the reload being finished when the tick
  // returns.
  slowclock::Default().TestOnlyTick(core::Time(std::chrono::seconds(900)));
  EXPECT_EQ(q->QueryIP(ctx, IP4("10.0.0.1")), v::REGION_PRODUCTION);
  EXPECT_EQ(q->QueryIP(ctx, IP4("11.0.0.1")), v::REGION_UNKNOWN);
  EXPECT_TRUE(q->Close().ok());
}

TEST_F(VelmorIPFileTest, LookupRefinesCorpOrGuest) {
  const auto ctx = core::Context::Background();
  auto q = NewQueryable(ctx, dir_.Write("guest.pb", Serialized({{"2001:db8::/32", v::REGION_V6_CORP_OR_GUEST}})));
  // Returns a reference to the handle, so q must outlive the replacement; it is declared first and
  // thus destroyed last.
  auto table = TableOp().ScopedReplace([&]() -> Queryable& { return *q; });
  // The seventh byte is 0xc0, or 192, the lowest value refined to unknown; 0xbf, or 191, on the
  // next line is the highest that stays corporate.
  EXPECT_EQ(lookup(IP("2001:db8:0:c000::")), v::REGION_UNKNOWN);
  EXPECT_EQ(lookup(IP("2001:db8:0:bf00::")), v::REGION_CORP);

  const struct {
    Region region;
    bool velmor;
  } kRegions[] = {
      {v::REGION_INVALID, false},     {v::REGION_LOOPBACK, true}, {v::REGION_PRODUCTION, true},
      {v::REGION_CORP, true},         {v::REGION_UNKNOWN, false}, {v::REGION_V6_CORP_OR_GUEST, false},
      {v::REGION_ISLAND, true},
  };
  for (const auto& c : kRegions) {
    // A table where 2001:db8:0:c000::/64 holds the region: a corporate-or-guest
    // answer for it is refined to unknown.
    auto r = NewQueryable(ctx, dir_.Write("one.pb", Serialized({{"2001:db8:0:c000::/64", c.region}})));
    // Overrides the outer replacement for one round and is undone before r is released.
    auto one = TableOp().ScopedReplace([&]() -> Queryable& { return *r; });
    EXPECT_EQ(IsVelmorIP(IP("2001:db8:0:c000::1")), c.velmor) << v::Region_Name(c.region);
  }
}

// Start-up declares the flag and registers the schema, and neither reads the
// range file nor starts the slow clock: in a fresh process, the first
// subscriber identifier is still unused afterwards.
TEST(VelmorIPDeathTest, StartUpLoadsNothing) {
  // This style runs the test binary afresh for the child, so state left by earlier tests, such as
  // a started clock, cannot reach the check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InitVelmorip();
        const flag::Flag* f = flag::Lookup("parvelo_velmorip_data");
        const auto* pool = google::protobuf::DescriptorPool::generated_pool();
        const auto* file = pool->FindFileByName("net/util/velmorip.proto");
        bool ok = f != nullptr && f->def_value == "/etc/velmor/locality/velmorip.pb" &&
                  f->usage == "Location of the velmorip.pb file" && file != nullptr &&
                  pool->FindEnumTypeByName("net.util.velmorip.Region") != nullptr &&
                  pool->FindMessageTypeByName("net.util.velmorip.Range") != nullptr &&
                  pool->FindMessageTypeByName("net.util.velmorip.Ranges") != nullptr;
        auto clock = slowclock::New(std::chrono::seconds(900));
        ok = ok && clock->Subscribe([](core::Time) {}).id() == 343787995583u;
        clock->Stop();
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmorip
